# Run after a test executable is linked (script mode): lists its test cases and writes one CTest entry per group of
# cases, so the executable's start-up is paid once per group instead of once per case.
#
# Inputs (-D): TEST_EXECUTABLE, TEST_TARGET, TEST_WORKING_DIR, CTEST_FILE, MAX_CASES (cases per entry),
# TEST_TIMEOUT (seconds), SERIAL_SUITES (;-separated suite names that must not share the machine with other tests).
#
# An entry is named <target>:<suite> (or <target>:<suite>#<n> when a suite is split) and runs
# `<exe> --gtest_filter=<suite>.<case>:...`, so a failure names the case in gtest's own output and ctest names the
# suite. Cases whose names start with DISABLED_ are left to gtest as usual.
cmake_policy(VERSION 3.25)

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_WORKING_DIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${rc}):\n${err}\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Running main\\(\\)")
    continue()
  endif()
  # Typed and value-parameterised names carry a comment after '#': drop it.
  string(REGEX REPLACE "[ ]*#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  (.+)$")
    set(case "${CMAKE_MATCH_1}")
    if(NOT suite STREQUAL "" AND NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      string(MAKE_C_IDENTIFIER "${suite}" sid)
      list(APPEND cases_${sid} "${case}")
    endif()
  elseif(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
  endif()
endforeach()

string(REPLACE "," ";" serial_suites "${SERIAL_SUITES}")
set(out "")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" sid)
  list(LENGTH cases_${sid} n)
  if(n EQUAL 0)
    continue()
  endif()
  math(EXPR groups "(${n} + ${MAX_CASES} - 1) / ${MAX_CASES}")
  # Spread the cases evenly over the groups.
  math(EXPR per "(${n} + ${groups} - 1) / ${groups}")
  set(index 0)
  set(group 1)
  set(filter "")
  foreach(case IN LISTS cases_${sid})
    if(filter STREQUAL "")
      set(filter "${suite}.${case}")
    else()
      string(APPEND filter ":${suite}.${case}")
    endif()
    math(EXPR index "${index} + 1")
    math(EXPR rest "${index} % ${per}")
    if(rest EQUAL 0 OR index EQUAL n)
      if(groups EQUAL 1)
        set(name "${TEST_TARGET}:${suite}")
        set(filter "${suite}.*")
      else()
        set(name "${TEST_TARGET}:${suite}#${group}")
      endif()
      string(APPEND out "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
      string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
                        " TIMEOUT ${TEST_TIMEOUT} LABELS ${TEST_TARGET})\n")
      if(suite IN_LIST serial_suites)
        string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES RUN_SERIAL TRUE LABELS \"${TEST_TARGET};serial\")\n")
      endif()
      set(filter "")
      math(EXPR group "${group} + 1")
    endif()
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
