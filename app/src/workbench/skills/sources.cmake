# Sources of app/src/workbench/skills/, by the library or test program they join.
qm_add(APP
  workbench/skills/skill_commands.cpp
)
