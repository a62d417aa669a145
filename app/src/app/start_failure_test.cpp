#include "app/start_failure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "adapters/adapter_installer.h"
#include "adapters/hook_catalogue.h"
#include "adapters/hook_file.h"
#include "app_test_fixture.h"
#include "app/setup.h"
#include "app/setup_wiring.h"
#include "fake/fatal_notice_fake.h"
#include "seams/app_folder.h"
#include "settings/settings.h"
#include "seams/app_handle.h"
#include "second_account.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;

// The real folder, cache and store steps of the running application, and nothing after
// them: what a start does up to the task store.
struct StartUpToStore {
  // Each run starts on an empty application folder, also within one test.
  struct Wipe {
    Wipe() { fs::remove_all(testing::test_config_home() / "quillmoth-ai"); }
  } wipe;
  testing::AppFixture f{false};
  fs::path app_dir = default_app_data_dir(f.folders);
  platform::FakeFatalNotice notice;
  std::string err;

  // Runs the steps, and reports a failure the way the run sequence does; gives the status.
  int start() {
    SetupSteps real = real_setup_steps(f.app, f.subsystems);
    SetupSteps s;
    s.settings_file = real.settings_file;
    s.settle_app_folder = real.settle_app_folder;
    s.load_settings = real.load_settings;
    s.apply_cache_dir = real.apply_cache_dir;
    s.ensure_app_directories = real.ensure_app_directories;
    s.open_task_store = real.open_task_store;
    s.refresh_installed_bridge = real.refresh_installed_bridge;
    s.install_adapter_hooks = real.install_adapter_hooks;
    s.withdraw_hook_entries = real.withdraw_hook_entries;
    std::ostringstream out;
    auto st = setup_application(s, out);
    int status = st ? 0 : report_start_failure(st.error(), notice, out);
    err = out.str();
    return status;
  }
};

void write_file(const fs::path& p, const std::string& bytes) { testing::write_file(p, bytes); }

// A store that cannot be opened stops the start with one line naming the file, and the
// notice names it too and says what to do.
TEST(StartFailure, AnUnusableTaskStoreIsNamedOnStandardErrorAndInTheNotice) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string reason;
  } cases[] = {
      {"garbage", [](const fs::path& p) { write_file(p, std::string(8192, 'x')); }, "file is not a database"},
      {"truncated",
       [](const fs::path& p) {
         ASSERT_TRUE(open_task_store(p));  // a complete store, closed again
         fs::resize_file(p, 4096 + 100);
       },
       "database disk image is malformed"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "x"); }, "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartUpToStore run;
    const fs::path store = run.app_dir / "tasks.sqlite";
    c.spoil(store);
    EXPECT_EQ(run.start(), 1);
    EXPECT_EQ(run.err, "error while running quillmoth-ai: 无法打开任务数据库 " + store.string() + "：" + c.reason + "\n");
    ASSERT_EQ(run.notice.shown.size(), 1u);
    EXPECT_EQ(run.notice.shown[0].title, "Quillmoth 无法启动");
    const std::string& message = run.notice.shown[0].message;
    EXPECT_TRUE(message.starts_with("无法打开任务数据库 " + store.string() + "：" + c.reason + "\n\n")) << message;
    EXPECT_NE(message.find("移到别处或改名"), std::string::npos) << message;
    EXPECT_NE(message.find((run.app_dir / "settings.json").string() + " 的 \"cacheDirectory\""), std::string::npos)
        << message;
  }
}

// A file where a cache sub-folder must be: the default folder was the one tried, so no
// "using default" line; the text names the file in the way.
TEST(StartFailure, AFileWhereACacheFolderMustBeIsNamed) {
  for (const char* name : {"inbox", "inbox-failed", "logs"}) {
    SCOPED_TRACE(name);
    StartUpToStore run;
    const fs::path blocker = run.app_dir / name;
    fs::remove_all(blocker);
    write_file(blocker, "not a folder");
    EXPECT_EQ(run.start(), 1);
    EXPECT_EQ(run.err.find("using default"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("error while running quillmoth-ai: 无法创建缓存目录："), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("（" + blocker.string() + " 不是文件夹）\n"), std::string::npos) << run.err;
    ASSERT_EQ(run.notice.shown.size(), 1u);
    EXPECT_NE(run.notice.shown[0].message.find(blocker.string()), std::string::npos);
    EXPECT_NE(run.notice.shown[0].message.find("\"cacheDirectory\""), std::string::npos);
  }
}

// A configured folder that cannot be used still falls back to the default with the
// line the terminal shows, now naming the path in the way; the start goes on.
TEST(StartFailure, AnUnusableConfiguredFolderFallsBackAndNamesThePath) {
  StartUpToStore run;
  const fs::path blocker = (testing::test_root() / "startfail") / "plain";
  write_file(blocker, "x");
  PersistedSettings settings = default_persisted_settings();
  settings.app.cache_directory = (blocker / "cache").string();
  ASSERT_TRUE(save_settings_checked(run.f.folders, settings));
  EXPECT_EQ(run.start(), 0);
  EXPECT_TRUE(run.err.starts_with("Quillmoth cache directory unavailable, using default: 缓存目录不可用："))
      << run.err;
  EXPECT_NE(run.err.find("（" + blocker.string() + " 不是文件夹）\n"), std::string::npos) << run.err;
  EXPECT_TRUE(run.notice.shown.empty());
}

// An application folder that someone else can write, or swap through the folder above it,
// stops the start before its settings are read: the line and the notice say why, and the
// notice what to run.
TEST(StartFailure, AnApplicationFolderOthersCanChangeStopsTheStart) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& app)> open;  // gives the folder at fault
    std::string why;
    std::string command;
  } cases[] = {
      {"open to all",
       [](const fs::path& app) {
         fs::permissions(app, fs::perms::all);
         return app;
       },
       "应用目录不安全：同组用户或其他用户可以写入 ", "chmod 700 "},
      {"in a folder open to all",
       [](const fs::path& app) {
         fs::permissions(app.parent_path(), fs::perms::all);
         return app.parent_path();
       },
       "应用目录不安全：上级文件夹 ", "chmod go-w "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartUpToStore run;
    fs::create_directories(run.app_dir);
    fs::remove_all(run.app_dir / "inbox");  // the fixture's own; the start must make none
    const fs::path at = c.open(run.app_dir);
    EXPECT_EQ(run.start(), 1);
    fs::permissions(run.app_dir.parent_path(), fs::perms::owner_all);
    EXPECT_TRUE(run.err.starts_with("error while running quillmoth-ai: " + c.why + at.string())) << run.err;
    ASSERT_EQ(run.notice.shown.size(), 1u);
    EXPECT_NE(run.notice.shown[0].message.find(c.command + "'" + at.string() + "'"), std::string::npos)
        << run.notice.shown[0].message;
    EXPECT_FALSE(fs::exists(run.app_dir / "tasks.sqlite"));
    EXPECT_FALSE(fs::exists(run.app_dir / "inbox"));
  }
}

// The agents' hooks run the bridge from the application folder. Opened to another
// account after they were written, the folder costs them their entries at the next start,
// which says so; the user's own entries and the adapters' switches stay, and the first
// start that finds the folder closed again writes them back.
TEST(StartFailure, HooksLeaveTheAgentsWhileAnotherAccountCanChangeTheApplicationFolder) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  testing::LocalAccounts accounts;
  auto other = accounts.add("h");
  ASSERT_TRUE(other);
  StartUpToStore run;
  const fs::path config = testing::test_config_home();
  for (const fs::path& p : {testing::test_root(), testing::test_home()}) ::chmod(p.c_str(), 0755);
  const fs::path codex = testing::test_home() / ".codex" / "hooks.json";
  const std::string own_entry = R"({"hooks":[{"command":"notify-send done","type":"command"}]})";
  write_file(codex, R"({"hooks":{"Stop":[)" + own_entry + "]}}");
  fs::create_directories(testing::test_home() / ".gemini");
  const fs::path gemini = *adapters::adapter_config_path(run.f.folders, TaskSource::gemini_cli);
  auto bound = [&](const fs::path& file, TaskSource source) {
    auto doc = adapters::read_hooks_config(file);
    return doc && adapters::hooks_installed(*doc, source);
  };
  const std::string bridge = installed_bridge_path(run.f.folders).string();
  PersistedSettings switches = default_persisted_settings();
  switches.app.adapters.cursor = false;
  ASSERT_TRUE(save_settings_checked(run.f.folders, switches));
  fs::create_directories(testing::test_home() / ".cursor");

  ASSERT_EQ(run.start(), 0) << run.err;
  ASSERT_TRUE(bound(codex, TaskSource::codex));
  ASSERT_TRUE(bound(gemini, TaskSource::gemini_cli));
  const std::string settings = testing::read_file(run.app_dir / "settings.json");

  // ~/.config as umask 002 leaves it, in a group another account has: that account can
  // put a folder of its own in place of the application folder.
  ASSERT_EQ(::chown(config.c_str(), 0, other->gid), 0);
  ::chmod(config.c_str(), 0775);
  const fs::path planted = config / "planted";
  EXPECT_EQ(testing::run_as(*other, [&] { return ::mkdir(planted.c_str(), 0700) == 0 ? 0 : 1; }), 0);
  fs::remove(planted);

  EXPECT_EQ(run.start(), 1);
  const std::string why = "应用目录不安全：上级文件夹 " + config.string() +
                          " 属于其他用户或可被其他用户写入，他们能把应用目录换成自己的。"
                          "已移除各代理中的钩子，修正后重新启动即可恢复。";
  EXPECT_EQ(run.err, "error while running quillmoth-ai: " + why + "\n");
  ASSERT_EQ(run.notice.shown.size(), 1u);
  EXPECT_TRUE(run.notice.shown[0].message.starts_with(why + "\n\n")) << run.notice.shown[0].message;
  for (const fs::path& file : {codex, gemini}) {
    EXPECT_EQ(testing::read_file(file).find(bridge), std::string::npos) << testing::read_file(file);
  }
  EXPECT_NE(testing::read_file(codex).find("notify-send done"), std::string::npos);
  EXPECT_EQ(testing::read_file(run.app_dir / "settings.json"), settings);

  // Nothing left to take out: the refusal says no more than it is.
  run.notice.shown.clear();
  EXPECT_EQ(run.start(), 1);
  EXPECT_EQ(run.err.find("已移除"), std::string::npos) << run.err;

  ::chmod(config.c_str(), 0755);
  EXPECT_EQ(run.start(), 0) << run.err;
  EXPECT_TRUE(bound(codex, TaskSource::codex));
  EXPECT_TRUE(bound(gemini, TaskSource::gemini_cli));
  EXPECT_NE(testing::read_file(codex).find("notify-send done"), std::string::npos);
  EXPECT_FALSE(fs::exists(*adapters::adapter_config_path(run.f.folders, TaskSource::cursor)));  // still off
}

TEST(StartFailure, BlockingPathIsTheFirstNonFolderOnTheWay) {
  const fs::path root = (testing::test_root() / "startfail");
  EXPECT_EQ(blocking_non_directory(root / "missing" / "deeper"), std::nullopt);
  fs::create_directories(root / "c" / "inbox");
  write_file(root / "c" / "logs", "");
  EXPECT_EQ(blocking_non_directory(root / "c"), root / "c" / "logs");
  write_file(root / "f", "");
  EXPECT_EQ(blocking_non_directory(root / "f" / "cache"), root / "f");
  EXPECT_EQ(folder_failure_note(root / "missing"), "（" + (root / "missing").string() + "）");
}

}  // namespace
}  // namespace quillmoth
