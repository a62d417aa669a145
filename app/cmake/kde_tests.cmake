# The portal and panel tests against a real KDE Plasma session (testsupport/kde/kde_session.sh
# starts KWin, kglobalaccel and the KDE portal around the test program). Keys are typed and
# the pointer moved through
# KWin's fake-input protocol, whose client code wayland-scanner makes from the protocol
# file of plasma-wayland-protocols. The test runs in the tests without a display: the
# session is its own. Without the protocol file the test reports itself skipped (a failure
# under CI=true, where the set-up installs it).
set(QM_FAKE_INPUT_XML /usr/share/plasma-wayland-protocols/fake-input.xml)
find_program(QM_WAYLAND_SCANNER wayland-scanner)
pkg_check_modules(WAYLAND_CLIENT IMPORTED_TARGET wayland-client)
set(QM_KDE_SESSION ${CMAKE_CURRENT_SOURCE_DIR}/testsupport/kde/kde_session.sh)
if(EXISTS ${QM_FAKE_INPUT_XML} AND QM_WAYLAND_SCANNER AND WAYLAND_CLIENT_FOUND)
  set(QM_FAKE_INPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/fake_input)
  file(MAKE_DIRECTORY ${QM_FAKE_INPUT_DIR})
  add_custom_command(
    OUTPUT ${QM_FAKE_INPUT_DIR}/fake-input-client-protocol.h ${QM_FAKE_INPUT_DIR}/fake-input-protocol.c
    COMMAND ${QM_WAYLAND_SCANNER} client-header ${QM_FAKE_INPUT_XML} ${QM_FAKE_INPUT_DIR}/fake-input-client-protocol.h
    COMMAND ${QM_WAYLAND_SCANNER} private-code ${QM_FAKE_INPUT_XML} ${QM_FAKE_INPUT_DIR}/fake-input-protocol.c
    DEPENDS ${QM_FAKE_INPUT_XML}
    VERBATIM)
  add_executable(quillmoth_kde_tests
    ${QM_SRC}/platform/portal/portal_kde_test.cpp
    ${QM_SRC}/desktop/windows/panel_kde_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/testsupport/kde/kwin_fake_input.cpp
    ${QM_FAKE_INPUT_DIR}/fake-input-protocol.c)
  target_include_directories(quillmoth_kde_tests PRIVATE ${QM_FAKE_INPUT_DIR})
  target_link_libraries(quillmoth_kde_tests PRIVATE quillmoth_app quillmoth_testsupport
    PkgConfig::WAYLAND_CLIENT)
  target_compile_options(quillmoth_kde_tests PRIVATE ${QM_TEST_DEBUG_INFO})
  set_target_properties(quillmoth_kde_tests PROPERTIES UNITY_BUILD OFF)
  add_dependencies(quillmoth_kde_tests quillmoth-bridge quillmoth_ai quillmoth_web_extension)
  add_test(NAME kde_portal COMMAND bash ${QM_KDE_SESSION} $<TARGET_FILE:quillmoth_kde_tests> --gtest_filter=-KdeAltGrLayout.*)
  # The voice hotkey where Right Alt is AltGr: a session of its own with a German layout.
  add_test(NAME kde_portal_altgr COMMAND bash ${QM_KDE_SESSION} $<TARGET_FILE:quillmoth_kde_tests> --gtest_filter=KdeAltGrLayout.*)
  # The voice hotkey where KWin passes no modifier keys to X clients, as by default.
  add_test(NAME kde_portal_kwin_defaults COMMAND bash ${QM_KDE_SESSION} $<TARGET_FILE:quillmoth_kde_tests>
    --gtest_filter=KdePortal.OnlyTheChosenAltKeyFiresTheHotkeyKdeBindsAsAlt)
else()
  add_test(NAME kde_portal COMMAND bash ${QM_KDE_SESSION} "")
  add_test(NAME kde_portal_altgr COMMAND bash ${QM_KDE_SESSION} "")
  add_test(NAME kde_portal_kwin_defaults COMMAND bash ${QM_KDE_SESSION} "")
endif()
# KWin tells Left Alt from Right Alt only to X clients it passes the modifier keys to, as
# users allow it in its legacy X11 app support; KWin's own default passes none.
set_tests_properties(kde_portal PROPERTIES ENVIRONMENT QM_KDE_LEGACY_X11_KEYS=Modifiers)
set_tests_properties(kde_portal_altgr PROPERTIES ENVIRONMENT QM_KDE_LAYOUT=de)
# Its pointer drags and timings need the machine to themselves.
set_tests_properties(kde_portal kde_portal_altgr kde_portal_kwin_defaults PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240
  LABELS kde RUN_SERIAL TRUE)
