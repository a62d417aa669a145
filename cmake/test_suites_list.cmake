# Writes the CTest tests of a GoogleTest program, one per test suite (cmake/test_suites.cmake).
# Run as a script: cmake -D PROGRAM=… -D OUT=… -D WORKING_DIRECTORY=… -D LABELS=a,b
#   -D ONE_PER_TEST=SuiteA,SuiteB -D SKIP_CODE=… -P test_suites_list.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${errors}")
endif()

string(REPLACE "," ";" labels "${LABELS}")
string(REPLACE "," ";" one_per_test "${ONE_PER_TEST}")

# A parameterised or typed test carries its parameter as a comment ("  # GetParam() = …"),
# which may hold anything; only the names are kept.
string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    set(tests_of_${suite})
  elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
    list(APPEND tests_of_${suite} ${CMAKE_MATCH_1})
  endif()
endforeach()

set(properties " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] SKIP_RETURN_CODE ${SKIP_CODE}")
string(APPEND properties " ENVIRONMENT [==[QUILLMOTH_TEST_SKIP_CODE=${SKIP_CODE}]==]")
if(LABELS)
  string(APPEND properties " LABELS [==[${labels}]==]")
endif()
set(text "")
macro(qm_suite_test name filter)
  string(APPEND text "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND text "set_tests_properties([==[${name}]==] PROPERTIES${properties})\n")
endmacro()
foreach(suite IN LISTS suites)
  # Disabled tests stay out, as GoogleTest leaves them out of a filter's match.
  if(suite MATCHES "^DISABLED_")
    continue()
  endif()
  if(suite IN_LIST one_per_test)
    foreach(test IN LISTS tests_of_${suite})
      if(NOT test MATCHES "^DISABLED_")
        qm_suite_test(${suite}.${test} ${suite}.${test})
      endif()
    endforeach()
  else()
    qm_suite_test(${suite} ${suite}.*)
  endif()
endforeach()
file(WRITE "${OUT}" "${text}")
