# Sources of app/src/workbench/prompts/, by the library or test program they join.
qm_add(APP
  workbench/prompts/prompt_commands.cpp
)
