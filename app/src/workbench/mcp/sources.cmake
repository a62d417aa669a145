# Sources of app/src/workbench/mcp/, by the library or test program they join.
qm_add(APP
  workbench/mcp/mcp_codecs.cpp
  workbench/mcp/mcp_commands.cpp
  workbench/mcp/mcp_import.cpp
  workbench/mcp/mcp_registry.cpp
  workbench/mcp/mcp_text.cpp
)
qm_add(APP_TESTS
  workbench/mcp/mcp_codecs_test.cpp
  workbench/mcp/mcp_commands_test.cpp
  workbench/mcp/mcp_import_test.cpp
  workbench/mcp/mcp_registry_test.cpp
  workbench/mcp/mcp_text_test.cpp
)
