# Sanitizer builds: TORMEL_SANITIZE is empty (none), "address,undefined" or
# "thread". The whole tree, tests and helper programs included, is built with
# the same flags so that every instrumented piece shares one runtime.
set(TORMEL_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address,undefined or thread")
set_property(CACHE TORMEL_SANITIZE PROPERTY STRINGS "" "address,undefined" "thread")

if(TORMEL_SANITIZE STREQUAL "")
  return()
endif()
if(NOT TORMEL_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
  message(FATAL_ERROR "TORMEL_SANITIZE: unknown value '${TORMEL_SANITIZE}'")
endif()

# -O1, the level the sanitizers' own documentation suggests: their
# instrumentation makes every unit several times dearer to optimise, and at
# -O1 a unit compiles in about two thirds of its time at -O2.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1")
endif()
# -fno-sanitize-recover makes undefined behaviour end the process, so a test
# that meets it fails instead of printing a line nobody reads.
add_compile_options(-fsanitize=${TORMEL_SANITIZE} -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=${TORMEL_SANITIZE})
# The instrumentation hides from g++ 12 which paths initialise a value, and
# Beast's parser then draws false -Wmaybe-uninitialized warnings (none in the
# plain build).
add_compile_options(-Wno-maybe-uninitialized)
if(TORMEL_SANITIZE STREQUAL "thread")
  # g++ warns that ThreadSanitizer does not model the fences Asio places
  # around its handlers. A fence it does not see can only make it report a
  # race that the fence prevents, never hide one; none is reported.
  add_compile_options(-Wno-tsan)
endif()

tormel_link_runtime_shared()

# Every executable carries the runtimes' default options (see the file).
add_library(tormel_sanitizer_options OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.cpp)
link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:tormel_sanitizer_options>")
