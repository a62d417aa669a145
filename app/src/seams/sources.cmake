# Sources of app/src/seams/, by the library or test program they join.
qm_add(CORE
  seams/app_folder.cpp
  seams/codex_home.cpp
  seams/presence_gate.cpp
)
qm_add(APP
  seams/app_handle.cpp
  seams/ports.cpp
  seams/subsystem.cpp
)
qm_add(APP_TESTS
  seams/presence_gate_test.cpp
  seams/subsystem_test.cpp
)
qm_add(CORE_TESTS
  seams/app_folder_test.cpp
)
