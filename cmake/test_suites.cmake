# qm_add_test_suites(<target> [LABELS <label>...] [ONE_PER_TEST <suite>...]) registers the
# GoogleTest program <target> with CTest as one test per test suite (`--gtest_filter=Suite.*`)
# instead of one per test: every CTest test starts the program anew, and a program that
# loads the desktop libraries takes a good part of a second of CPU to start, far more than
# most of its tests. A suite named in ONE_PER_TEST gets one CTest test per test, for tests
# that need a process of their own.
#
# The suites are listed after each link (`--gtest_list_tests`), as gtest_discover_tests
# does. The program's output names every test that fails or skips; a suite in which a
# test skipped and none failed exits with QUILLMOTH_TEST_SKIP_CODE, which CTest reports
# as skipped (the program's main() must honour it: app/testsupport/test_env.cpp).
set(QM_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_suites_list.cmake)
set(QM_TEST_SKIP_CODE 77)

function(qm_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS;ONE_PER_TEST")
  # Lists travel to the script joined with commas (a semicolon would split the argument).
  string(REPLACE ";" "," labels "${arg_LABELS}")
  string(REPLACE ";" "," one_per_test "${arg_ONE_PER_TEST}")
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D "PROGRAM=$<TARGET_FILE:${target}>"
      -D "OUT=${list_file}"
      -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
      -D "LABELS=${labels}"
      -D "ONE_PER_TEST=${one_per_test}"
      -D "SKIP_CODE=${QM_TEST_SKIP_CODE}"
      -P ${QM_TEST_SUITES_SCRIPT}
    BYPRODUCTS ${list_file}
    VERBATIM)
  # CTest reads the list when it exists; before the first build it names the missing program.
  file(WRITE ${include_file}
    "if(EXISTS \"${list_file}\")\n"
    "  include(\"${list_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
