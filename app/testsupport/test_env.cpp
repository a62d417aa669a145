#include "test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>


namespace quillmoth::testing {
namespace fs = std::filesystem;
namespace {

fs::path g_root;

// The temporary folder of the test program itself, before any test pointed TMPDIR at
// its own folder.
const fs::path& base_temp() {
  static const fs::path base = fs::temp_directory_path();
  return base;
}

class IsolationListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::string pattern = (base_temp() / "quillmoth-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    ASSERT_NE(made, nullptr) << "cannot create a test folder";
    g_root = made;
    fs::create_directories(g_root / "home" / ".config");
    ::setenv("HOME", (g_root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_root / "home" / ".config").c_str(), 1);
    ::setenv("TMPDIR", g_root.c_str(), 1);
    for (const char* v : {"CODEX_HOME", "GROK_HOME", "WORKBUDDY_HOME", "MARVIS_HOME", "DSH_HOME",
                          "QUILLMOTH_FRONT_URL", "QUILLMOTH_COMMUNITY_URL"}) {
      ::unsetenv(v);
    }
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    if (!g_root.empty() && !::getenv("QUILLMOTH_KEEP_TEST_DIRS")) fs::remove_all(g_root, ec);
    g_root.clear();
  }
};

}  // namespace

fs::path test_root() { return g_root; }
fs::path test_home() { return g_root / "home"; }
fs::path test_config_home() { return g_root / "home" / ".config"; }

fs::path built_program(const std::string& env_name) {
  if (const char* v = ::getenv(env_name.c_str()); v && *v) return fs::path(v);
  if (env_name == "QUILLMOTH_BRIDGE_BIN") return QUILLMOTH_BRIDGE_BIN_DEFAULT;
#ifdef QUILLMOTH_APP_BIN_DEFAULT
  if (env_name == "QUILLMOTH_APP_BIN") return QUILLMOTH_APP_BIN_DEFAULT;
#endif
  if (env_name == "QUILLMOTH_TALLYFIX_BIN") return QUILLMOTH_TALLYFIX_BIN_DEFAULT;
  return fs::path();
}

bool carries_build_bridge_dir(const fs::path& program) {
  const std::string bytes = read_file(program);
  EXPECT_FALSE(bytes.empty()) << "cannot read " << program;
  return bytes.find(std::string(QUILLMOTH_BUILD_BRIDGE_DIR) + '\0') != std::string::npos;
}

void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_app_logs(const fs::path& logs) {
  std::string out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(logs, ec))
    if (e.path().filename().string().starts_with("quillmoth.log.")) out += read_file(e.path());
  return out;
}

}  // namespace quillmoth::testing

int main(int argc, char** argv) {
  // Without a GPU, WebKit's compositing draws nothing a screenshot can see under Xvfb.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // Programs started by tests find each other through these, as ctest used to set them.
  for (const char* name : {"QUILLMOTH_BRIDGE_BIN", "QUILLMOTH_APP_BIN", "QUILLMOTH_TALLYFIX_BIN"}) {
    ::setenv(name, quillmoth::testing::built_program(name).c_str(), 0);
  }
#ifndef QUILLMOTH_DEV_BRIDGE_CANDIDATE
  // A release build does not look in its build folder; the tests find the built bridge
  // where an installed system would: on PATH.
  const std::string bridge_dir = quillmoth::testing::built_program("QUILLMOTH_BRIDGE_BIN").parent_path().string();
  const char* path = ::getenv("PATH");
  ::setenv("PATH", (bridge_dir + (path && *path ? std::string(":") + path : std::string())).c_str(), 1);
#endif
  // The network tests talk to local stand-ins only; a proxy of the machine must not see them.
  for (const char* name : {"NO_PROXY", "no_proxy"}) ::setenv(name, "127.0.0.1,localhost,::1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new quillmoth::testing::IsolationListener);
  const int result = RUN_ALL_TESTS();
  // CTest runs a whole suite in one process (cmake/test_suites.cmake) and reports it as
  // skipped by this exit code: a skip must not read as a pass, nor hide a failure.
  if (const char* skip_code = ::getenv("QUILLMOTH_TEST_SKIP_CODE");
      result == 0 && skip_code && *skip_code && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
    return std::atoi(skip_code);
  }
  return result;
}
