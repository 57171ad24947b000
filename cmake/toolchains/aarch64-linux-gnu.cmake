# Release builds for Linux arm64 with Debian's cross compiler (g++-aarch64-linux-gnu) against the
# sysroot of scripts/release/sysroot.sh arm64:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake -DQB_SYSROOT=DIR ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(qb_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)

# The cross compiler searches the headers of its own C library (Debian's newer one under
# /usr/aarch64-linux-gnu) before the sysroot's: list the folders in order. Its C++ headers stay
# the compiler's own.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE qb_gcc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(qb_cxx_include /usr/aarch64-linux-gnu/include/c++/${qb_gcc_version})
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc -isystem ${qb_cxx_include} -isystem ${qb_cxx_include}/aarch64-linux-gnu \
-isystem ${qb_cxx_include}/backward -isystem /usr/lib/gcc-cross/aarch64-linux-gnu/${qb_gcc_version}/include \
-isystem ${QB_SYSROOT}/usr/include/aarch64-linux-gnu -isystem ${QB_SYSROOT}/usr/include")
