# Release builds for Linux x86_64 against the sysroot of scripts/release/sysroot.sh, so that the
# binary needs no newer C library than the sysroot's:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-linux-gnu.cmake -DQB_SYSROOT=DIR ...
# The compiler and its C++ library are this machine's.
set(CMAKE_CXX_COMPILER g++)
set(qb_triple x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
