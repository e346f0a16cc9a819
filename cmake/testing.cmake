# CTest labels, one per kind of test: unit, process, browser, systemd,
# concurrency, fuzz. The test command picks its phases by label.

# The tests that a cross build also runs, under its emulator, carry the
# label cross besides their kind; the target cross_tests builds their
# programs and nothing else.
add_custom_target(cross_tests)

# Registers the GoogleTest cases of target with the label kind; the cases
# with "Concurrency" in their name carry the label concurrency as well, for
# the ThreadSanitizer phase. CROSS adds the label cross. Further arguments
# are test properties.
function(tormel_gtest_tests target kind)
  cmake_parse_arguments(ARG "CROSS" "" "" ${ARGN})
  set(labels_of_kind ${kind})
  if(ARG_CROSS)
    list(APPEND labels_of_kind cross)
    add_dependencies(cross_tests ${target})
  endif()
  gtest_discover_tests(${target} TEST_FILTER "-*Concurrency*" DISCOVERY_TIMEOUT 30
                       PROPERTIES LABELS ${kind} ${ARG_UNPARSED_ARGUMENTS})
  gtest_discover_tests(${target} TEST_FILTER "*Concurrency*" DISCOVERY_TIMEOUT 30
                       TEST_LIST ${target}_concurrency_tests
                       PROPERTIES LABELS concurrency ${ARG_UNPARSED_ARGUMENTS})
  # gtest_discover_tests flattens a list of labels into separate words, so
  # the lists are set by a script CTest reads after the discovered cases.
  set(labels ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels} "foreach(test IN LISTS ${target}_TESTS)
  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels_of_kind}\")
endforeach()
foreach(test IN LISTS ${target}_concurrency_tests)
  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels_of_kind};concurrency\")
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
endfunction()
