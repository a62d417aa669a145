# Sources of app/src/voice/, by the library or test program they join.
qm_add(APP
  voice/hotkey_bindings.cpp
  voice/hotkey_events.cpp
  voice/hotkey_hook.cpp
  voice/hotkey_keys.cpp
  voice/hotkey_listener.cpp
  voice/clipboard_restore.cpp
  voice/paste_target.cpp
  voice/text_delivery.cpp
)
qm_add(APP_TESTS
  voice/hotkey_hook_test.cpp
  voice/hotkey_listener_test.cpp
  voice/paste_target_test.cpp
  voice/text_delivery_test.cpp
)
