# Instruments every module for libFuzzer's coverage feedback and checks it
# with AddressSanitizer and UndefinedBehaviorSanitizer. Included before the
# modules are defined, since targets take the directory's options when they
# are created. The fuzz targets add libFuzzer's main at link time.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TORMEL_FUZZ needs clang (libFuzzer): configure with CMAKE_CXX_COMPILER=clang++")
endif()
if(TORMEL_TESTS)
  message(FATAL_ERROR "TORMEL_FUZZ builds the fuzz targets alone: configure with TORMEL_TESTS=OFF")
endif()

# Undefined behaviour ends the run like a memory fault, so the fuzzer
# records it as a crash with its input instead of printing and going on.
# The function-type check is left out: clang 14 cannot emit its prologue data
# for the split parts of a coroutine ("Cannot represent a difference across
# sections"), and the command line's client is a coroutine.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                    -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
