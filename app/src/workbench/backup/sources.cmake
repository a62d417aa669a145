# Sources of app/src/workbench/backup/, by the library or test program they join.
qm_add(APP
  workbench/backup/bundle_commands.cpp
  workbench/backup/bundle_crypto.cpp
  workbench/backup/bundle_export.cpp
  workbench/backup/bundle_format.cpp
  workbench/backup/bundle_import.cpp
  workbench/backup/bundle_redaction.cpp
  workbench/backup/bundle_rows.cpp
)
qm_add(APP_TESTS
  workbench/backup/bundle_crypto_test.cpp
  workbench/backup/bundle_rows_test.cpp
  workbench/backup/bundle_import_test.cpp
)
