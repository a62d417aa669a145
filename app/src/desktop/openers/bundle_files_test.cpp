/*
 * Checks saving, picking and the chooser's start folder against a fake shell that serves as both
 * dialogs and event loop. A test puts the path the user would pick into `dialog_answer`, runs the
 * call on a worker thread while the test thread turns the fake's loop, then looks at the result,
 * the file on disk and the dialog request the fake recorded. Files are made below
 * `testing::test_root()`, and error texts are compared with the Chinese wording the user sees.
 */
#include "desktop/openers/bundle_files.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_config/app_description.h"
#include "base/util/atomic_file.h"
#include "crafted_files.h"
#include "fake/shell_fake.h"
#include "test_env.h"

namespace quillmoth::openers {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `description` stands before `shell` because members are built in declaration order and the shell
// is constructed from it.
struct BundleFilesFixture {
  app_config::ApplicationDescription description = *app_config::generate_app_context({});
  platform::FakeShell shell{description};

  // Runs `work` on a worker thread, as the command does, turning the fake's main loop.
  template <class F>
  auto on_worker(F work) {
    // `std::launch::async` forces a real thread: a deferred task would report `deferred` each time
    // and the loop below would not end. The work blocks until this thread has shown its dialog, so
    // waiting on the future without draining would hang.
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(1ms) != std::future_status::ready) shell.drain();
    // The work is over before this returns, so lambdas may capture the test's locals by reference.
    // get() also rethrows whatever the work threw.
    return done.get();
  }
};

TEST(BundleFiles, SuggestsOnlyPlainNames) {
  EXPECT_EQ(bundle_save_name("quillmoth-workbench-20260102-030405.json"), "quillmoth-workbench-20260102-030405.json");
  EXPECT_EQ(bundle_save_name("备份.json"), "备份.json");
  // The explicit length 3 keeps the NUL inside the last name; without it the view would end after
  // "a".
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "../x.json", "/etc/passwd", "a/b.json", ".hidden",
                                                                     "..", std::string_view("a\0b", 3)})
    EXPECT_EQ(bundle_save_name(bad), "quillmoth-workbench.json") << bad;
}

TEST(BundleFiles, SavesWhereTheUserPicksAndNothingWhenCancelled) {
  BundleFilesFixture f;
  const fs::path target = testing::test_root() / "out" / "b.json";
  fs::create_directories(target.parent_path());
  // An existing file is put there first, so the save has to replace both its text and its
  // permissions.
  ASSERT_TRUE(write_file_atomically(target, "old"));
  f.shell.dialog_answer = std::vector<std::string>{target.string()};
  auto saved = f.on_worker([&] { return save_bundle_file(f.shell, f.shell, "settings", "x.json", "{\"a\":1}", testing::test_root()); });
  ASSERT_TRUE(saved) << saved.error();
  // The Result says whether the call worked, the optional inside it whether the user picked a
  // path; here both are set.
  EXPECT_EQ(*saved, std::optional<std::string>(target.string()));
  EXPECT_EQ(*read_whole_file(target), "{\"a\":1}");
  // It may hold plain API keys: owner-only, even over a file that was world-readable.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(f.shell.last_save_dialog);
  EXPECT_EQ(f.shell.last_save_dialog->file_name, "x.json");
  EXPECT_EQ(f.shell.last_save_dialog->parent_window, std::optional<std::string>("settings"));
  EXPECT_EQ(f.shell.last_save_dialog->folder, std::optional<std::string>(testing::test_root().string()));

  // No new answer is set, and this call is expected to come back as cancelled, so the test relies
  // on the first answer not being used again.
  auto cancelled = f.on_worker([&] { return save_bundle_file(f.shell, f.shell, std::nullopt, "x.json", "new", std::nullopt); });
  ASSERT_TRUE(cancelled);
  // Cancelling is a success without a path, not an error: the Result holds an empty optional.
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(*read_whole_file(target), "{\"a\":1}");

  // A path the file cannot replace (a folder stands there): the user is told, in the app's language.
  f.shell.dialog_answer = std::vector<std::string>{target.parent_path().string()};
  auto failed = f.on_worker([&] { return save_bundle_file(f.shell, f.shell, std::nullopt, "x.json", "new", std::nullopt); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("无法保存备份包：")) << failed.error();
}

TEST(BundleFiles, ChooserStartsInDownloadsElseHome) {
  const fs::path home = testing::test_root() / "home";
  const fs::path downloads = home / "下载";
  fs::create_directories(home);
  // This check has to run before `downloads` is created below, since the choice depends on what
  // exists on disk at the time of the call.
  EXPECT_EQ(bundle_start_folder(downloads, home), home) << "a Downloads folder that is not there";
  EXPECT_EQ(bundle_start_folder(std::nullopt, home), home);
  fs::create_directories(downloads);
  EXPECT_EQ(bundle_start_folder(downloads, home), downloads);
  EXPECT_EQ(bundle_start_folder(std::nullopt, std::nullopt), std::nullopt);
}

TEST(BundleFiles, ReadsThePickedFileAndRefusesWhatIsNoBundleText) {
  BundleFilesFixture f;
  const fs::path dir = testing::test_root() / "in";
  fs::create_directories(dir);
  // An empty `error` marks a file that must be accepted; otherwise it is the exact text expected.
  struct Case {
    std::string name, bytes, error;
  };
  const std::vector<Case> cases = {
      {"good.json", "{\"format\":\"quillmoth-workbench-v1\",\"note\":\"中文\"}", ""},
      {"binary.json", std::string("\xff\xfe\x00\x01", 4), "备份文件不是文本文件"},
      {"huge.json", std::string(kMaxBundleFileBytes + 1, 'x'), "备份文件过大，无法导入"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_atomically(dir / c.name, c.bytes));
    f.shell.dialog_answer = std::vector<std::string>{(dir / c.name).string()};
    auto picked = f.on_worker([&] { return pick_bundle_file(f.shell, f.shell, "settings"); });
    if (c.error.empty()) {
      ASSERT_TRUE(picked) << picked.error();
      ASSERT_TRUE(*picked);
      EXPECT_EQ((*picked)->name, c.name);
      EXPECT_EQ((*picked)->text, c.bytes);
    } else {
      ASSERT_FALSE(picked) << c.name;
      EXPECT_EQ(picked.error(), c.error);
    }
  }
  // What stands at the picked path and is no regular file is refused at once.
  const std::pair<testing::Crafted, std::string> refused[] = {
      {testing::Crafted::fifo, "无法读取备份文件：不是普通文件（命名管道），已拒绝读取"},
      {testing::Crafted::dev_zero_link, "无法读取备份文件：不是普通文件（字符设备），已拒绝读取"},
      {testing::Crafted::over_limit, "备份文件过大，无法导入"},
      {testing::Crafted::socket, "无法读取备份文件：不是普通文件（套接字），已拒绝读取"},
      {testing::Crafted::directory, "无法读取备份文件：Is a directory"},
  };
  for (const auto& [kind, error] : refused) {
    SCOPED_TRACE(std::string(testing::crafted_name(kind)));
    // The same path is crafted anew for each kind, so only what stands there differs between
    // rounds, not the name.
    testing::craft_file(dir / "odd.json", kind, kMaxBundleFileBytes);
    f.shell.dialog_answer = std::vector<std::string>{(dir / "odd.json").string()};
    auto picked = f.on_worker([&] { return pick_bundle_file(f.shell, f.shell, "settings"); });
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error(), error);
  }
  // The fake still holds the request of the last round above; a bundle import asks for a single
  // file.
  EXPECT_EQ(f.shell.last_dialog->parent_window, std::optional<std::string>("settings"));
  EXPECT_FALSE(f.shell.last_dialog->multiple);
  auto none = f.on_worker([&] { return pick_bundle_file(f.shell, f.shell, std::nullopt); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace quillmoth::openers
