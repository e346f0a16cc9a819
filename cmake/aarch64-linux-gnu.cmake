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

# Test programs (and gtest_discover_tests, which lists their cases) run
# under qemu-user; -L points its loader at the cross toolchain's libc, and
# libraries it does not find there (libcurl, libssl for arm64) come from the
# multiarch directories of the machine's tree.
set(TORMEL_QEMU_LD_PREFIX /usr/aarch64-linux-gnu)
find_program(TORMEL_QEMU qemu-aarch64-static)
if(TORMEL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TORMEL_QEMU} -L ${TORMEL_QEMU_LD_PREFIX})
endif()
