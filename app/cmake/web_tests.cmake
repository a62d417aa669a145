# The web front end's check (npm install from the lock file, build, dist/ up to date, browser
# tests in headless Chromium) as one CTest test.
add_test(NAME web_frontend COMMAND bash ${CMAKE_SOURCE_DIR}/web/scripts/ci.sh)
# It is the longest test by far (about six minutes on two cores): a high cost makes CTest
# start it first, beside the others, instead of last and alone (a fresh build has no
# timings of its own for CTest to go by).
set_tests_properties(web_frontend PROPERTIES LABELS "web" TIMEOUT 600 COST 10000)
