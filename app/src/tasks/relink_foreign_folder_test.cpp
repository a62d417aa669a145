// The cache folder removed while the application holds its files, and another account
// at once makes a folder of the same name, open to everyone, with files of its own at
// the names the application uses: nothing the user records goes into that folder; what
// each file held and what comes after it is in the application folder, and the user is
// told, in the panel's notices and as a cache directory not in use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/timestamps.h"
#include "base/util/log.h"
#include "platform/known_folders.h"
#include "pricing/pricing_state.h"
#include "pricing/pricing_test_support.h"
#include "recording_event_sink.h"
#include "seams/app_folder.h"
#include "second_account.h"
#include "settings/settings_store.h"
#include "tasks/collector_state.h"
#include "tasks/inbox_drain.h"
#include "tasks/relink_notice.h"
#include "tasks/store_relink.h"
#include "tasks/tasks.h"
#include "test_env.h"
#include "voice/voice_history.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether any file under `dir` (links to folders followed: where a planted link leads)
// holds `text`.
bool anything_under_holds(const fs::path& dir, const std::string& text) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::follow_directory_symlink, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

// One file the application holds in the cache folder, as the table drives it.
struct Held {
  std::function<void(const std::string& text)> record;  // something the user records
  std::function<void()> next_use;                        // its next use after the folder went
  std::function<void()> close;
};

struct RelinkForeignFolder : ::testing::Test {
  void SetUp() override {
    app_dir = default_app_data_dir(*folders);
    fs::create_directories(app_dir);
    fs::permissions(app_dir, fs::perms::owner_all);
    // As /tmp: anyone may make a name in it once the user's folder is gone.
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(cache);
    fs::permissions(cache, fs::perms::owner_all);
    PersistedSettings chosen = default_persisted_settings();
    chosen.app.cache_directory = cache.string();
    settings = std::make_unique<SettingsState>(*folders, chosen);
  }

  // What another account leaves where the cache folder was: its folder (0777) with an
  // empty file at each store's name (0666) and "logs" a link to another folder of its own.
  void plant(const testing::LocalAccount& other) {
    auto theirs = [&](const fs::path& p, mode_t mode) {
      ASSERT_EQ(::lchown(p.c_str(), other.uid, other.gid), 0) << p;
      if (!fs::is_symlink(fs::symlink_status(p))) {
        ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
      }
    };
    fs::create_directory(cache);
    theirs(cache, 0777);
    for (const char* name : {"tasks.sqlite", "voice.sqlite", "pricing-cache.sqlite"}) {
      testing::write_file(cache / name, "");
      theirs(cache / name, 0666);
    }
    fs::create_directory(their_logs);
    theirs(their_logs, 0777);
    fs::create_directory_symlink(their_logs, cache / "logs");
    theirs(cache / "logs", 0777);
  }

  void tell(std::string_view key, const std::string& notice, const std::string& refused) {
    tell_relinked(notices.get(), settings.get(), std::string(key), notice, refused);
  }

  bool told(std::string_view begins) const {
    for (const std::string& text : notices->texts()) {
      if (text.starts_with(begins) && text.find(app_dir.string()) != std::string::npos) return true;
    }
    return false;
  }

  Held task_store() {
    auto store = open_task_store(cache / "tasks.sqlite");
    EXPECT_TRUE(store) << store.error();
    auto context = std::make_shared<InboxContext>(InboxContext{
        *folders, cache, *settings, std::make_shared<CollectorState>(std::move(*store)), events});
    context->notices = notices;
    context->store_relinker = std::make_shared<StoreRelinker>(0ms);
    return Held{[context](const std::string& text) {
                  TaskEvent e;
                  e.event_id = "relink:" + text;
                  e.task_id = text;
                  e.title = text;
                  e.occurred_at = format_rfc3339_ms(std::chrono::system_clock::now());
                  e.kind = TaskEventKind::started;
                  e.source = TaskSource::codex;
                  (void)context->store->with_store([&](TaskStore& s) { return apply_task_event(s, e); });
                },
                [context] { keep_store_at_its_path(*context); }, [context] { context->store.reset(); }};
  }

  Held voice_history() {
    auto history = std::make_shared<voice::VoiceHistoryStore>(voice::VoiceHistoryStore::open(
        cache, 7, nullptr, {},
        voice::HistoryRelink{app_dir, [this](const std::string& notice, const std::string& refused) {
                               tell(kVoiceHistoryRelinkedNotice, notice, refused);
                             }}));
    EXPECT_TRUE(history->is_open());
    return Held{[history](const std::string& text) {
                  voice::VoiceHistoryEntry entry;
                  entry.final_text = text;
                  entry.status = "injected";
                  history->insert(entry);
                },
                [history] { (void)history->list(std::nullopt, std::nullopt); }, [history] {}};
  }

  Held pricing_cache() {
    pricing::PricingSettings s;
    s.service_root = "https://prices.example";
    s.cache_db_path = cache / "pricing-cache.sqlite";
    s.fallback_dir = app_dir;
    s.relinked = [this](const std::string& notice, const std::string& refused) {
      tell(kPricingCacheRelinkedNotice, notice, refused);
    };
    auto state = std::make_shared<pricing::PricingState>(s);
    return Held{[state](const std::string& text) {
                  pricing::DiskCache disk{"https://prices.example/api/pricing/v1/catalog", text, 1700000000,
                                          pricing::testing::sample_catalogue()};
                  EXPECT_TRUE(state->store_cache(disk));
                },
                [] {}, [] {}};
  }

  Held log() {
    auto guard = init_logging_in(cache / "logs", {},
                                 LogRelink{app_dir, [this](const std::string& notice, const std::string& refused) {
                                             tell(kLogRelinkedNotice, notice, refused);
                                           }});
    EXPECT_TRUE(guard) << guard.error();
    std::shared_ptr<LogWriterGuard> writer(std::move(*guard));
    return Held{[writer](const std::string& text) {
                  log::warn("test", text);
                  writer->flush();
                },
                // The writer takes a file gone for a moment as a removal under way.
                [writer] {
                  log::warn("test", "the log file is gone");
                  writer->flush();
                  std::this_thread::sleep_for(kLogReopenAfterGone + 100ms);
                },
                [writer]() mutable { writer.reset(); }};
  }

  std::shared_ptr<const platform::KnownFolders> folders = platform::make_system_known_folders();
  fs::path app_dir;
  fs::path shared = testing::test_root() / "tmp";
  fs::path cache = shared / "cache";
  fs::path their_logs = shared / "their-logs";
  RecordingEventSink events;
  std::unique_ptr<SettingsState> settings;
  std::shared_ptr<InboxNotices> notices = std::make_shared<InboxNotices>();
};

TEST_F(RelinkForeignFolder, NothingGoesIntoAFolderAnotherAccountMadeAtTheCacheFoldersName) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  testing::LocalAccounts accounts;
  auto other = accounts.add("r");
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    Held (RelinkForeignFolder::*open)();
    bool brings_earlier;  // what it held before is brought along (a store, not a log or a cache)
    const char* notice;   // how the notice begins
  };
  const Case cases[] = {
      {"task store", &RelinkForeignFolder::task_store, true, "任务数据库 "},
      {"voice history", &RelinkForeignFolder::voice_history, true, "语音历史 "},
      {"price cache", &RelinkForeignFolder::pricing_cache, false, "价格缓存 "},
      {"log", &RelinkForeignFolder::log, false, "日志文件夹 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache);
    fs::remove_all(their_logs);
    fs::create_directory(cache);
    fs::permissions(cache, fs::perms::owner_all);
    settings->set_cache_dir_refusal(std::nullopt);
    Held held = (this->*c.open)();
    const std::string before = fmt::format("SECRET-BEFORE-{}", c.name);
    const std::string after = fmt::format("SECRET-AFTER-{}", c.name);
    held.record(before);
    fs::remove_all(cache);
    plant(*other);
    held.next_use();
    held.record(after);

    EXPECT_FALSE(anything_under_holds(cache, before));
    EXPECT_FALSE(anything_under_holds(cache, after));
    for (const char* name : {"tasks.sqlite", "voice.sqlite", "pricing-cache.sqlite"})
      EXPECT_EQ(fs::file_size(cache / name), 0u) << name;
    EXPECT_TRUE(fs::is_empty(their_logs));
    EXPECT_TRUE(anything_under_holds(app_dir, after));
    EXPECT_EQ(anything_under_holds(app_dir, before), c.brings_earlier);
    EXPECT_TRUE(told(c.notice)) << (notices->texts().empty() ? "" : notices->texts().back());
    const auto refusal = settings->cache_dir_refusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->folder, cache.string());
    EXPECT_FALSE(refusal->why.empty());
    held.close();
  }
}

}  // namespace
}  // namespace quillmoth
