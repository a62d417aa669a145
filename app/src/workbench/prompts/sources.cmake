# Sources of app/src/workbench/prompts/, by the library or test program they join.
qm_add(APP
  workbench/prompts/prompt_commands.cpp
  workbench/prompts/prompt_live.cpp
  workbench/prompts/prompt_presets.cpp
)
qm_add(APP_TESTS
  workbench/prompts/prompt_commands_test.cpp
  workbench/prompts/prompt_live_test.cpp
  workbench/prompts/prompt_presets_test.cpp
)
