# What the desktop needs to list the installed app in its menus and launchers: the
# desktop entry and the icon in the hicolor theme, PNGs rendered from the front end's logo
# at build time plus the SVG itself.
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(qm_icon_png ${CMAKE_CURRENT_SOURCE_DIR}/tools/icon_png.cpp)
target_link_libraries(qm_icon_png PRIVATE PkgConfig::PIXBUF)

set(QM_LOGO_SVG ${PROJECT_SOURCE_DIR}/web/public/logo.svg)
set(QM_ICON_NAME quillmoth-ai)
set(QM_ICON_PNGS)
foreach(side 16 24 32 48 64 128 256 512)
  set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${side}x${side}/${QM_ICON_NAME}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${side}x${side}
    COMMAND qm_icon_png ${QM_LOGO_SVG} ${side} ${png}
    DEPENDS qm_icon_png ${QM_LOGO_SVG}
    COMMENT "Rendering the ${side}x${side} icon"
    VERBATIM)
  list(APPEND QM_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${side}x${side}/apps)
endforeach()
add_custom_target(quillmoth_icons ALL DEPENDS ${QM_ICON_PNGS})

install(FILES ${QM_LOGO_SVG} DESTINATION share/icons/hicolor/scalable/apps RENAME ${QM_ICON_NAME}.svg)
# Named by the application's identifier: the per-user scheme-handler entry the app writes
# for its deep links ("quillmoth-ai.desktop", hidden from menus) stays a separate file.
# The entry names the installed program by its full path, known only at install time
# (`cmake --install --prefix` may choose another prefix than the configured one).
install(CODE "
  file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/data/ai.quillmoth.app.desktop.in\" entry)
  string(REPLACE \"@QM_INSTALLED_PROGRAM@\" \"\${CMAKE_INSTALL_PREFIX}/bin/quillmoth_ai\" entry \"\${entry}\")
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications\")
  message(STATUS \"Installing: \${dir}/ai.quillmoth.app.desktop\")
  file(MAKE_DIRECTORY \"\${dir}\")
  file(WRITE \"\${dir}/ai.quillmoth.app.desktop\" \"\${entry}\")
")
