# Sources of app/src/workbench/mcp/, by the library or test program they join.
qm_add(APP
  workbench/mcp/mcp_commands.cpp
)
