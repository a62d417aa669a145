#include "app/start_failure.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app_test_fixture.h"
#include "app/setup.h"
#include "app/setup_wiring.h"
#include "fake/fatal_notice_fake.h"
#include "seams/app_folder.h"
#include "settings/settings.h"
#include "seams/app_handle.h"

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
