# Cross build for 64-bit ARM with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and the arm64 libraries installed through
# multiarch: headers under /usr/include/aarch64-linux-gnu, libraries and
# CMake package files under /usr/lib/aarch64-linux-gnu.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross compiler's own libc lives in /usr/aarch64-linux-gnu; the arm64
# packages live in the machine's tree under their multiarch directories,
# which CMake searches through CMAKE_LIBRARY_ARCHITECTURE. Programs (code
# generators, test tools) are the machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Find modules that ask pkg-config first (OpenSSL's) must get the arm64
# package files, not the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Test programs (and gtest_discover_tests, which lists their cases) run
# under qemu-user. Its loader and libc are the arm64 libc6 of the machine's
# multiarch tree (/lib/ld-linux-aarch64.so.1, /lib/aarch64-linux-gnu), like
# libcurl and libssl for arm64, so no -L prefix is given: with -L
# /usr/aarch64-linux-gnu the cross toolchain's older loader would run with
# the multiarch libc, and a forked child of such a pair hangs.
find_program(TORMEL_QEMU qemu-aarch64-static)
if(TORMEL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TORMEL_QEMU})
endif()

# GCC 12 for aarch64 inlines Boost.Asio's recycling allocation of coroutine
# frames (aligned_new) and then takes the frame's own operator delete for a
# mismatch; the pair is Asio's and matches. Not so with the x86-64 compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-mismatched-new-delete)
