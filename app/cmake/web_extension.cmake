# The web-process extension that hands large replies to the pages (platform/gtk/web_extension).
# It is built where the programs look for it, one folder above theirs under
# lib/quillmoth/web-extensions (programs sit in app/ and bench/), and installed the same
# way relative to bin/. The folder holds nothing else: the engine loads every library in it.
pkg_check_modules(WEB_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(quillmoth_web_extension MODULE ${QM_SRC}/platform/gtk/web_extension/quillmoth_web_extension.cpp)
target_include_directories(quillmoth_web_extension PRIVATE ${QM_SRC})
target_link_libraries(quillmoth_web_extension PRIVATE PkgConfig::WEB_EXTENSION)
set_target_properties(quillmoth_web_extension PROPERTIES
  OUTPUT_NAME quillmoth-web-extension
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/quillmoth/web-extensions
  CXX_VISIBILITY_PRESET hidden
  UNITY_BUILD OFF)
install(TARGETS quillmoth_web_extension LIBRARY DESTINATION lib/quillmoth/web-extensions)
