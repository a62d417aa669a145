# The web front end's check (web/scripts/ci.sh) as several CTest tests, so that no single
# one runs for minutes: the npm install from the lock file first (a fixture the others
# require), then side by side the build compared with the committed dist/ and one test per
# browser-test file (headless Chromium against the committed dist/, so none of them waits
# for the build). A new file in web/tests/ becomes a test of its own.
set(QM_WEB_CI ${CMAKE_SOURCE_DIR}/web/scripts/ci.sh)
add_test(NAME web_install COMMAND bash ${QM_WEB_CI} install)
set_tests_properties(web_install PROPERTIES LABELS "web" FIXTURES_SETUP qm_web_packages)

add_test(NAME web_dist COMMAND bash ${QM_WEB_CI} dist)
set_tests_properties(web_dist PROPERTIES LABELS "web" FIXTURES_REQUIRED qm_web_packages)

file(GLOB QM_WEB_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/tests/*.test.mjs)
foreach(file IN LISTS QM_WEB_TEST_FILES)
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "\\.test\\.mjs$" "" name ${name})
  add_test(NAME web_${name} COMMAND bash ${QM_WEB_CI} test tests/${name}.test.mjs)
  # A browser test takes tens of seconds, the C++ tests mostly milliseconds: a high cost
  # makes CTest start these first, beside the others, instead of last and alone (a fresh
  # build has no timings of its own for CTest to go by).
  set_tests_properties(web_${name} PROPERTIES LABELS "web" FIXTURES_REQUIRED qm_web_packages COST 1000)
endforeach()
