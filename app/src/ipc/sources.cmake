# Sources of app/src/ipc/, by the library or test program they join.
qm_add(APP
  ipc/command_dispatcher.cpp
  ipc/command_table.cpp
  ipc/reply_shapes.cpp
  ipc/reply_shapes_account.cpp
  ipc/reply_shapes_app.cpp
  ipc/reply_shapes_workbench.cpp
)
qm_add(APP_TESTS
  ipc/command_dispatcher_test.cpp
  ipc/reply_shapes_test.cpp
)
