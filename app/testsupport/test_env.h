// Test isolation: every test runs with HOME and XDG_CONFIG_HOME in a fresh temporary
// folder of its own, so nothing touches the real home.
#pragma once

#include <filesystem>
#include <string>

namespace quillmoth::testing {

// The current test's private root folder (HOME lives inside it as "home").
std::filesystem::path test_root();
// The current test's HOME and XDG_CONFIG_HOME.
std::filesystem::path test_home();
std::filesystem::path test_config_home();

// A program built beside the tests, from the environment CTest sets
// (QUILLMOTH_BRIDGE_BIN, QUILLMOTH_APP_BIN, QUILLMOTH_TALLYFIX_BIN); empty when unset.
std::filesystem::path built_program(const std::string& env_name);

// Whether a built program carries the absolute build folder as its place to look for
// the bridge: the text QUILLMOTH_BUILD_BRIDGE_DIR with its terminating NUL among its
// bytes.
bool carries_build_bridge_dir(const std::filesystem::path& program);

// Every line of every daily log file ("quillmoth.log.…") in `logs`; empty without any.
std::string read_app_logs(const std::filesystem::path& logs);

// Writes a file, creating its folders; fails the test on error.
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace quillmoth::testing
