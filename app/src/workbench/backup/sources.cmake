# Sources of app/src/workbench/backup/, by the library or test program they join.
qm_add(APP
  workbench/backup/bundle_commands.cpp
)
