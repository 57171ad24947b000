# The dependencies of a macOS build from Linux (toolchains/macos.cmake): those of
# cmake/cross_deps.cmake from scripts/macos/deps.sh. What is left, the C and C++ libraries, comes
# from macOS's libSystem and Zig's static libc++.
if(NOT QB_MACOS_DEPS)
  message(FATAL_ERROR "set QB_MACOS_DEPS to the folder scripts/macos/deps.sh prints")
endif()
set(qb_cross_deps ${QB_MACOS_DEPS})
include(cmake/cross_deps.cmake)
