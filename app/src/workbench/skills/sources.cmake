# Sources of app/src/workbench/skills/, by the library or test program they join.
qm_add(APP
  workbench/skills/skill_commands.cpp
  workbench/skills/skill_fs.cpp
  workbench/skills/skill_install.cpp
  workbench/skills/skill_links.cpp
  workbench/skills/skills_catalogue.cpp
  workbench/skills/skills_repository.cpp
)
qm_add(APP_TESTS
  workbench/skills/skill_commands_test.cpp
  workbench/skills/skill_fs_test.cpp
  workbench/skills/skill_links_test.cpp
  workbench/skills/skills_repository_test.cpp
)
