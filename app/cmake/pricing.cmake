# The price service lives on the maker's service host (QUILLMOTH_SERVICE_ROOT).
target_compile_definitions(quillmoth_core PRIVATE
  QUILLMOTH_PRICE_SERVICE_ROOT="${QUILLMOTH_SERVICE_ROOT}")

# The catalogue download tests run a local HTTPS server (cpp-httplib with OpenSSL).
pkg_check_modules(CPPHTTPLIB IMPORTED_TARGET cpp-httplib)
if(CPPHTTPLIB_FOUND)
  cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL
    target_link_libraries quillmoth_core_tests PRIVATE PkgConfig::CPPHTTPLIB OpenSSL::SSL)
  cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL
    target_compile_definitions quillmoth_core_tests PRIVATE QUILLMOTH_HAVE_HTTPLIB=1)
endif()
