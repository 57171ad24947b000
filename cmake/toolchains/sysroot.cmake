# What both release toolchains share: headers, libraries and CMake packages come from the
# sysroot alone, never from this machine's /usr. Expects qb_triple (the multiarch folder name).
if(NOT QB_SYSROOT)
  message(FATAL_ERROR "set QB_SYSROOT to a sysroot made by scripts/release/sysroot.sh")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QB_SYSROOT)
set(CMAKE_SYSROOT ${QB_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${qb_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's compilers search their own system's library folder before the sysroot's, and would
# link the start files and the C library found there: name the sysroot's first.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-B${QB_SYSROOT}/usr/lib/${qb_triple}/ -L${QB_SYSROOT}/usr/lib/${qb_triple} -L${QB_SYSROOT}/lib/${qb_triple}")
