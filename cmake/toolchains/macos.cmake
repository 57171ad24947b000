# macOS builds from Linux with Zig's compilers (scripts/macos/zig.sh sets them up in QB_MACOS_TOOLS),
# against the static libraries scripts/macos/deps.sh builds into QB_MACOS_DEPS:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/macos.cmake -DQB_MACOS_ARCH=arm64|x86_64 \
#         -DQB_MACOS_TOOLS=DIR [-DQB_MACOS_DEPS=DIR] ...
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT QB_MACOS_ARCH MATCHES "^(arm64|x86_64)$" OR NOT QB_MACOS_TOOLS)
  message(FATAL_ERROR "set QB_MACOS_ARCH (arm64 or x86_64) and QB_MACOS_TOOLS (scripts/macos/zig.sh prints it)")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${QB_MACOS_ARCH})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QB_MACOS_ARCH QB_MACOS_TOOLS QB_MACOS_DEPS)
set(CMAKE_C_COMPILER ${QB_MACOS_TOOLS}/${QB_MACOS_ARCH}-macos-cc)
set(CMAKE_CXX_COMPILER ${QB_MACOS_TOOLS}/${QB_MACOS_ARCH}-macos-c++)
set(CMAKE_AR ${QB_MACOS_TOOLS}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QB_MACOS_TOOLS}/zig-ranlib CACHE FILEPATH "")
# The target names the system; CMake would add its own -arch and -isysroot flags otherwise.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "/" CACHE STRING "")
set(CMAKE_FIND_ROOT_PATH ${QB_MACOS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
