# Files left out of the unity batches (cmake/build_speed.cmake, QUILLMOTH_UNITY): each
# defines a file-local name (a helper, a constant) that a file of the same batch defines
# too, so the two cannot share a translation unit. Such a file is compiled on its own.
# A new clash shows as a "redefinition" error in a unity build; add the file here.
set(QM_UNITY_SKIP
  adapters/adapter_status.cpp
  monitors/marvis/marvis_monitor.cpp
  monitors/workbuddy/workbuddy_transcript.cpp
  monitors/zcode/zcode_monitor.cpp
  platform/atspi/atspi_focus_facts.cpp
  platform/gtk/launch_handoff_unix.cpp
  tasks/event_collector.cpp
  workbench/providers/provider_probe.cpp
  workbench/providers/writers/codex_writer.cpp
  workbench/providers/writers/gemini_writer.cpp
  net/http_client.cpp
  usage/antigravity/scan.cpp
  settings/settings_voice.cpp
  platform/linux/process_image_linux.cpp
  voice/voice_types.cpp
  workbench/skills/skills_repository.cpp
  platform/gtk/gtk_shell.cpp
  platform/gtk/gtk_shell_pages.cpp
  platform/gtk/gtk_shell_windows.cpp
  # test programs
  account/session_lifecycle_test.cpp
  desktop/widgets/widgets_test.cpp
  monitors/codex/codex_monitor_inotify_test.cpp
  monitors/cursor/cursor_state_db_test.cpp
  monitors/zcode/zcode_monitor_test.cpp
  voice/audio_meter_test.cpp
  workbench/providers/writers/codex_writer_test.cpp
  workbench/providers/writers/gemini_writer_test.cpp
  pricing/catalog_test.cpp
  settings/settings_voice_test.cpp
  usage/antigravity/scan_test.cpp
  usage/usage_parse_ahead_test.cpp
  usage/usage_repair_test.cpp
  app/frontend_smoke_xvfb_test.cpp
  app/usage_view_xvfb_test.cpp
  desktop/openers/bundle_files_xvfb_test.cpp
  desktop/windows/app_windows_xvfb_test.cpp
  desktop/windows/work_usage_window_xvfb_test.cpp
  platform/gtk/gtk_shell_xvfb_test.cpp
  platform/x11/x11_desktop_windows_xvfb_test.cpp
  platform/gtk/gtk_panel_window_xvfb_test.cpp
  platform/gtk/page_transport_xvfb_test.cpp
  monitors/workbuddy/workbuddy_transcript_test.cpp
  monitors/workbuddy/workbuddy_monitor_inotify_test.cpp
  usage/usage_log_parser_test.cpp
  desktop/windows/web_process_restart_xvfb_test.cpp
  app/app_wayland_test.cpp
)
if(QUILLMOTH_UNITY)
  list(TRANSFORM QM_UNITY_SKIP PREPEND ${QM_SRC}/)
  # The X11 headers define macros (Status, Bool, None) that break the next file of a batch,
  # and some of these files undefine them again after their includes: every file that
  # includes them is compiled on its own.
  foreach(f IN LISTS QM_APP QM_DESKTOP QM_APP_TESTS QM_DESKTOP_UNIT_TESTS QM_DESKTOP_TESTS)
    file(STRINGS ${f} x11_include REGEX "^#include <(X11/|gdk/gdkx)" LIMIT_COUNT 1)
    if(x11_include)
      list(APPEND QM_UNITY_SKIP ${f})
    endif()
  endforeach()
  set_source_files_properties(${QM_UNITY_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
