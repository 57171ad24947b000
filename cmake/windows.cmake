# The dependencies of a Windows build (toolchains/x86_64-w64-mingw32.cmake): those of
# cmake/cross_deps.cmake from scripts/windows/deps.sh, and the system libraries they call.
if(NOT QB_MINGW_DEPS)
  message(FATAL_ERROR "set QB_MINGW_DEPS to the folder scripts/windows/deps.sh prints")
endif()
set(qb_cross_deps ${QB_MINGW_DEPS})
include(cmake/cross_deps.cmake)
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
# The static libraries call into the system's sockets and certificate store.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
set_property(TARGET qb_yaml_cpp APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS YAML_CPP_STATIC_DEFINE)

# One executable that needs nothing beside the system's own DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
