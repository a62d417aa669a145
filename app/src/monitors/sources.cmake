# Sources of app/src/monitors/, by the library or test program they join.
qm_add(APP
  monitors/codex_monitor.cpp
  monitors/codex_monitor_services.cpp
  monitors/codex_rollout.cpp
)
qm_add(APP_TESTS
  monitors/codex_monitor_inotify_test.cpp
  monitors/codex_monitor_services_test.cpp
  monitors/codex_monitor_test.cpp
  monitors/codex_rollout_test.cpp
)
qm_add(DESKTOP_TESTS
  monitors/codex_monitor_xvfb_test.cpp
)
