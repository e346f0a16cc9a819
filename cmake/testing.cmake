# CTest labels, one per kind of test: unit, process, browser, systemd,
# concurrency, fuzz. The test command picks its phases by label.

# The tests that a cross build also runs, under its emulator, carry the
# label cross besides their kind; the target cross_tests builds their
# programs and nothing else.
add_custom_target(cross_tests)

# Cases that wait out the agent's real time-outs, with their seconds as
# their CTest COST, so that a run without earlier timings (a fresh clone)
# starts them first instead of ending on them. Whole programs of long cases
# take a COST where they are registered.
set(tormel_long_cases
    AgentTimeouts.IdleKeptAliveConnectionIsClosedAfterAboutFifteenSeconds=15
    AgentTimeouts.StalledBodyIsDroppedByEightSeconds=8
    ClientTest.SilentAgentTimesOutAfterThreeSeconds=6
    PostLocalTest.StalledBodyEndsAtTheLimit=6
    OpenTest.ServiceStartedButNoSessionFileAppears=5)

# Cases that repeat their work hundreds or thousands of times (kills at
# random moments, thousands of attempts): their time grows with the
# machine's load, an emulator and a sanitizer together, so they get the
# test command's whole time-out instead of their program's, and start
# early by their COST.
set(tormel_repeating_cases
    FaultSettingsKill.ContributeWithoutAgentKilledAtRandomLeavesOldOrNewFile=20
    FaultSettingsKill.AgentKilledDuringSettingsChangeLeavesOldOrNewFile=20
    HistoryFile.KillsDuringAppendsNeverLoseAnEarlierRecord=10
    AttemptHistory.ManyAttemptsStayWithinTheBoundAndKeepTheNewest=15)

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
foreach(test IN LISTS ${target}_TESTS ${target}_concurrency_tests)
  foreach(long IN ITEMS ${tormel_long_cases})
    string(REPLACE \"=\" \";\" long \"\${long}\")
    list(GET long 0 name)
    list(GET long 1 cost)
    if(test STREQUAL name)
      set_tests_properties(\"\${test}\" PROPERTIES COST \${cost})
    endif()
  endforeach()
  foreach(repeating IN ITEMS ${tormel_repeating_cases})
    string(REPLACE \"=\" \";\" repeating \"\${repeating}\")
    list(GET repeating 0 name)
    list(GET repeating 1 cost)
    if(test STREQUAL name)
      set_tests_properties(\"\${test}\" PROPERTIES COST \${cost} TIMEOUT 300)
    endif()
  endforeach()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
endfunction()
