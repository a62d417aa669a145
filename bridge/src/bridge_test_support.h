// Test helpers for the bridge's tests: a fresh HOME, XDG_CONFIG_HOME and TMPDIR per test,
// small file helpers, and running the real program the way an agent's hook does.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace quillmoth::bridge::test_support {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files in a folder, sorted; empty when it does not exist.
inline std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Every test gets its own HOME (with XDG_CONFIG_HOME inside) and TMPDIR.
class IsolatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillmoth-bridge-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(home() / ".config");
    fs::create_directories(root_ / "tmp");
    saved_ = {env("HOME"), env("XDG_CONFIG_HOME"), env("TMPDIR")};
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", saved_[0]);
    restore("XDG_CONFIG_HOME", saved_[1]);
    restore("TMPDIR", saved_[2]);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path config_home() const { return home() / ".config"; }
  fs::path app_dir() const { return config_home() / "quillmoth-ai"; }
  fs::path default_inbox() const { return app_dir() / "inbox"; }

 private:
  static std::optional<std::string> env(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }

  fs::path root_;
  std::vector<std::optional<std::string>> saved_;
};

// The program under test, from the environment CTest sets, else the one built beside.
inline std::string bridge_binary() {
  if (const char* v = ::getenv("QUILLMOTH_BRIDGE_BIN"); v && *v) return v;
#ifdef QUILLMOTH_BRIDGE_BUILT
  return QUILLMOTH_BRIDGE_BUILT;
#else
  return "";
#endif
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct ProcessResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// A started `sh -c <script>` whose stdout and stderr go to files in `work_dir`.
struct StartedShell {
  pid_t pid = -1;
  fs::path out_file, err_file;
};

inline StartedShell start_shell(const std::string& script, const fs::path& work_dir, const std::string& tag) {
  StartedShell s;
  s.out_file = work_dir / (tag + ".out");
  s.err_file = work_dir / (tag + ".err");
  const std::string full = script + " >" + shell_quote(s.out_file) + " 2>" + shell_quote(s.err_file);
  const char* argv[] = {"/bin/sh", "-c", full.c_str(), nullptr};
  if (::posix_spawn(&s.pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) s.pid = -1;
  return s;
}

inline ProcessResult finish_shell(const StartedShell& s) {
  ProcessResult r;
  int status = 0;
  if (s.pid > 0 && ::waitpid(s.pid, &status, 0) == s.pid && WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  r.out = read_file(s.out_file);
  r.err = read_file(s.err_file);
  return r;
}

// Runs `sh -c '<bridge> <args> <stdin redirection>'` the way a hook entry does. The
// redirection is given whole, e.g. "< file", "</dev/null" or "<&-".
inline ProcessResult run_bridge(const std::string& args, const std::string& stdin_redirect, const fs::path& work_dir) {
  const std::string script = shell_quote(bridge_binary()) + " " + args + " " + stdin_redirect;
  return finish_shell(start_shell(script, work_dir, "run"));
}

}  // namespace quillmoth::bridge::test_support
