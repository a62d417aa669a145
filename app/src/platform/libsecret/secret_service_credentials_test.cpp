// The Secret Service backend against a real gnome-keyring on a session bus of its own
// (dbus-run-session), with a throwaway home so no real keyring is touched.
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "account/saved_session.h"
#include "platform/credentials.h"
#include "test_env.h"
#include "requirements.h"

extern char** environ;

namespace quillmoth::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries each folder of PATH in order and stops at the first hit: with "/usr/bin:/bin" it looks at
// /usr/bin/<program>, then /bin/<program>. An unset or empty PATH gives false.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// A session bus with an unlocked gnome-keyring on it, for the test's life.
class KeyringSession {
 public:
  // Starts a shell under dbus-run-session and waits up to 15 seconds for it to publish the bus
  // address. A session that does not come up leaves address_ empty, so the test can skip on
  // ready().
  KeyringSession() {
    root_ = quillmoth::testing::test_root() / "keyring";
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    // The address is written under another name and then renamed, so the polling below cannot read
    // half of it. The shell then lives as long as the file "keep" does, and the session ends with
    // it.
    const std::string script =
        "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 1; "
        "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > address.tmp && mv address.tmp address; "
        "while [ -e keep ]; do sleep 0.1; done";
    // Has to exist before the shell starts, or its loop would end at once.
    quillmoth::testing::write_file(root_ / "keep", "");
    // The child gets only these variables, so the surrounding desktop's bus address and home
    // folder do not reach the keyring.
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                    "XDG_DATA_HOME=" + (root_ / "data").string(), "PATH=" + std::string(std::getenv("PATH"))};
    std::vector<std::string> args = {"dbus-run-session", "--", "sh", "-c", "cd '" + root_.string() + "' && " + script};
    // These pointers lead into the strings of args and env, which must stay unchanged until
    // posix_spawnp has returned.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 puts the child into a new process group numbered like its own pid, so the destructor
    // can signal everything left in it through -pid_.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, "dbus-run-session", nullptr, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(root_ / "address")) {
        address_ = quillmoth::testing::read_file(root_ / "address");
        break;
      }
      // The session ended early and is reaped here. Setting pid_ to -1 keeps the destructor from
      // signalling a number the system may have given to another process.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // GLib reads this variable when it first connects to the session bus, so it has to be set
    // before the store's first call.
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~KeyringSession() {
    if (!address_.empty()) {
      // The bus goes away with the session; GDBus must not end this process for it.
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (pid_ > 0) {
      std::error_code ec;
      fs::remove(root_ / "keep", ec);
      auto deadline = std::chrono::steady_clock::now() + 5s;
      // waitpid gives 0 while the child still runs. Removing "keep" lets the shell finish by
      // itself; after 5 seconds the whole group is killed.
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(-pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      ::kill(-pid_, SIGTERM);  // a keyring daemon left in the group
    }
  }

  bool ready() const { return !address_.empty(); }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  std::string address_;
};

TEST(SecretServiceCredentials, StoresReadsAndRemovesInARealKeyring) {
  QM_SKIP_UNLESS_AVAILABLE(keyring, on_path("dbus-run-session") && on_path("gnome-keyring-daemon"),
                           "dbus-run-session or gnome-keyring-daemon is not installed");
  // Declared before the store, so it is destroyed after it and the bus outlasts the store.
  KeyringSession keyring;
  QM_SKIP_UNLESS_AVAILABLE(keyring, keyring.ready());

  auto store = make_secret_service_credentials();
  const std::string target = "ai.quillmoth.app.account-session/https://127.0.0.1:8443";
  auto none = store->load(target);
  ASSERT_TRUE(none) << none.error();
  // A missing secret is a successful load without a value; only a failed call is an error.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store->remove(target));  // nothing stored is fine

  ASSERT_TRUE(store->save(target, "Quillmoth account session", R"({"refresh_token":"a"})"));
  EXPECT_EQ(store->load(target).value(), std::optional<std::string>(R"({"refresh_token":"a"})"));
  // Saving under the same target replaces the earlier secret.
  ASSERT_TRUE(store->save(target, "Quillmoth account session", "second"));
  EXPECT_EQ(store->load(target).value(), std::optional<std::string>("second"));
  // Another target is another secret.
  EXPECT_FALSE(*store->load(target + "0"));

  // Through the session store: the largest text and raw bytes come back as written.
  account::SessionStore sessions(store);
  const std::string key = "https://127.0.0.1:8443";
  std::string largest(2560, 'x');
  ASSERT_TRUE(sessions.save(key, largest));
  EXPECT_EQ(sessions.load(key).value(), std::optional<std::string>(largest));
  // The limit includes 2560 bytes: one byte more is refused.
  EXPECT_EQ(sessions.save(key, std::string(2561, 'x')).error(), "系统保存的登录凭据格式无效，请重新登录");
  // The length is given because the text would otherwise end at the zero byte. The store returns
  // the three bytes unchanged, while the session store, which reads the same target, rejects them
  // as a session.
  ASSERT_TRUE(store->save(target, "Quillmoth account session", std::string("\xFF\x00\xFE", 3)));
  EXPECT_EQ(store->load(target).value(), std::optional<std::string>(std::string("\xFF\x00\xFE", 3)));
  EXPECT_EQ(sessions.load(key).error(), "系统保存的登录凭据格式无效，请重新登录");

  ASSERT_TRUE(store->remove(target));
  EXPECT_FALSE(*store->load(target));
}

}  // namespace
}  // namespace quillmoth::platform
