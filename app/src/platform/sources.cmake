# Sources of app/src/platform/, by the library or test program they join.
qm_add(CORE
  platform/linux/known_folders_linux.cpp
)
qm_add(APP
  platform/x11/x11_keycodes.cpp
  platform/linux/process_image_linux.cpp
  platform/fake/shell_fake.cpp
  platform/linux/inotify_watcher.cpp
  platform/linux/network_info_linux.cpp
  platform/linux/process_linux.cpp
  platform/linux/process_list_linux.cpp
  platform/shell_core.cpp
)
qm_add(DESKTOP
  platform/gtk/gtk_clipboard.cpp
  platform/x11/x11_global_keyboard.cpp
  platform/x11/x11_input_ports.cpp
  platform/x11/x11_quiet_errors.cpp
  platform/libsecret/secret_service_credentials.cpp
  platform/gtk/base_directories_glib.cpp
  platform/gtk/default_browser_gio.cpp
  platform/gtk/downloads_dir_glib.cpp
  platform/gtk/gdk_monitors.cpp
  platform/gtk/gtk_desktop.cpp
  platform/gtk/gtk_tray_indicator.cpp
  platform/gtk/gtk_file_chooser.cpp
  platform/gtk/gtk_fatal_notice.cpp
  platform/gtk/gtk_save_dialog.cpp
  platform/gtk/gtk_panel_window.cpp
  platform/gtk/gtk_shell.cpp
  platform/gtk/gtk_shell_desktop.cpp
  platform/gtk/gtk_shell_pages.cpp
  platform/gtk/gtk_shell_screens.cpp
  platform/gtk/gtk_shell_windows.cpp
  platform/gtk/gtk_window_shape.cpp
  platform/gtk/page_reply_transport.cpp
  platform/gtk/page_body_buffers.cpp
  platform/gtk/launch_handoff_unix.cpp
  platform/gtk/page_bridge.cpp
  platform/gtk/page_bridge_script.cpp
  platform/gtk/web_memory.cpp
  platform/gtk/x11_window_details.cpp
  platform/gtk/xdg_entries.cpp
  platform/x11/x11_desktop_windows.cpp
  platform/x11/x11_stacking_watch.cpp
)
qm_add(APP_TESTS
  platform/x11/x11_keycodes_test.cpp
  platform/linux/inotify_watcher_test.cpp
  platform/linux/process_image_linux_test.cpp
  platform/linux/process_linux_test.cpp
  platform/linux/process_list_linux_test.cpp
  platform/shell_core_test.cpp
)
qm_add(DESKTOP_UNIT_TESTS
  platform/libsecret/secret_service_credentials_test.cpp
  platform/gtk/launch_handoff_unix_test.cpp
  platform/gtk/page_reply_transport_test.cpp
  platform/gtk/xdg_entries_test.cpp
)
qm_add(DESKTOP_TESTS
  platform/x11/x11_voice_input_xvfb_test.cpp
  platform/gtk/gdk_monitors_xvfb_test.cpp
  platform/gtk/gtk_panel_window_xvfb_test.cpp
  platform/gtk/gtk_shell_navigation_xvfb_test.cpp
  platform/gtk/gtk_shell_xvfb_test.cpp
  platform/gtk/page_transport_xvfb_test.cpp
  platform/x11/x11_desktop_windows_xvfb_test.cpp
  platform/x11/x11_stacking_watch_xvfb_test.cpp
)
qm_add(DESKTOP platform/pulse/pulse_audio_capture.cpp)
qm_add(DESKTOP_UNIT_TESTS platform/pulse/pulse_audio_capture_test.cpp)
qm_add(DESKTOP platform/gtk/gtk_overlay_windows.cpp)
qm_add(DESKTOP platform/atspi/atspi_focus.cpp platform/atspi/atspi_focus_facts.cpp)
qm_add(DESKTOP_UNIT_TESTS platform/atspi/atspi_focus_facts_test.cpp)
qm_add(DESKTOP_TESTS platform/atspi/atspi_focus_xvfb_test.cpp)
qm_add(DESKTOP_TESTS platform/gtk/gtk_overlay_windows_xvfb_test.cpp)
