# The web front end's check (npm install from the lock file, build, dist/ up to date, browser
# tests in headless Chromium) as one CTest test.
add_test(NAME web_frontend COMMAND bash ${CMAKE_SOURCE_DIR}/web/scripts/ci.sh)
set_tests_properties(web_frontend PROPERTIES LABELS "web" TIMEOUT 600)
