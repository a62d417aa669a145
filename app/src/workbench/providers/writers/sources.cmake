# Sources of app/src/workbench/providers/writers/, by the library or test program they join.
qm_add(APP
  workbench/providers/writers/claude_writer.cpp
  workbench/providers/writers/codex_writer.cpp
  workbench/providers/writers/default_writers.cpp
  workbench/providers/writers/gemini_writer.cpp
  workbench/providers/writers/writer_files.cpp
)
qm_add(APP_TESTS
  workbench/providers/writers/claude_writer_test.cpp
  workbench/providers/writers/codex_cli_peer_test.cpp
  workbench/providers/writers/codex_writer_test.cpp
  workbench/providers/writers/gemini_writer_test.cpp
)
