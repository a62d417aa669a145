# Sources of app/src/workbench/, by the library or test program they join.
qm_add(APP
  workbench/config_backups.cpp
  workbench/managed_apps.cpp
  workbench/safe_fs.cpp
  workbench/workbench_commands.cpp
  workbench/workbench_store.cpp
  workbench/providers/provider_activation.cpp
  workbench/providers/provider_baselines.cpp
  workbench/providers/provider_catalogue.cpp
  workbench/providers/provider_records.cpp
  workbench/providers/provider_validation.cpp
  workbench/providers/provider_writer.cpp
)
qm_add(APP_TESTS
)
