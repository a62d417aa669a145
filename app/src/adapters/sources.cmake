# Sources of app/src/adapters/, by the library or test program they join.
qm_add(APP
  adapters/adapter_installer.cpp
  adapters/adapter_status.cpp
  adapters/adapter_test_event.cpp
  adapters/bridge_copy.cpp
  adapters/hook_catalogue.cpp
  adapters/hook_file.cpp
)
qm_add(APP_TESTS
  adapters/adapter_installer_test.cpp
  adapters/adapter_test_event_test.cpp
  adapters/codex_hooks_peer_test.cpp
  adapters/hook_catalogue_test.cpp
  adapters/hook_file_test.cpp
)
