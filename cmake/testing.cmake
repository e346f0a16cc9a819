# CTest labels, one per kind of test: unit, process, browser, systemd,
# concurrency, fuzz. The test command picks its phases by label.

# Registers the GoogleTest cases of target with the label kind; the cases
# with "Concurrency" in their name carry the label concurrency as well, for
# the ThreadSanitizer phase. Further arguments are test properties.
function(tormel_gtest_tests target kind)
  gtest_discover_tests(${target} TEST_FILTER "-*Concurrency*" DISCOVERY_TIMEOUT 30
                       PROPERTIES LABELS ${kind} ${ARGN})
  gtest_discover_tests(${target} TEST_FILTER "*Concurrency*" DISCOVERY_TIMEOUT 30
                       TEST_LIST ${target}_concurrency_tests
                       PROPERTIES LABELS concurrency ${ARGN})
  # gtest_discover_tests flattens a list of labels into separate words, so
  # the pair is set by a script CTest reads after the discovered cases.
  set(labels ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels} "foreach(test IN LISTS ${target}_concurrency_tests)
  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${kind};concurrency\")
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
endfunction()
