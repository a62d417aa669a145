# The Codex work-usage tests run a local HTTPS server (cpp-httplib with OpenSSL).
pkg_check_modules(QM_WORK_HTTPLIB IMPORTED_TARGET cpp-httplib)
if(QM_WORK_HTTPLIB_FOUND)
  cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL
    target_link_libraries quillmoth_app_tests PRIVATE PkgConfig::QM_WORK_HTTPLIB OpenSSL::SSL)
  cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL
    target_compile_definitions quillmoth_app_tests PRIVATE QUILLMOTH_HAVE_HTTPLIB=1)
endif()
