# Sources of app/src/store/, by the library or test program they join.
# The bounded foreign reads on SQLite's own interface, shared with the bridge.
qm_add(SETTINGS_FILE
  store/foreign_read.cpp
)
qm_add(CORE
  store/db_relink.cpp
  store/foreign_db.cpp
  store/sqlite.cpp
  store/task_store.cpp
)
qm_add(CORE_TESTS
  store/foreign_db_test.cpp
  store/sqlite_test.cpp
  store/task_store_test.cpp
)
