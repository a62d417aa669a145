#include "app/settings_commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "base/util/json_types.h"
#include "app_test_fixture.h"
#include "app/cache_move.h"
#include "tasks/task_reads.h"
#include "tasks/store_relink.h"
#include "tasks/tasks.h"
#include "usage/store_copy.h"
#include "link_swapper.h"
#include "second_account.h"
#include "settings/cache_copy.h"
#include "settings/settings_store.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using testing::AppFixture;
using testing::test_root;

OrderedJson patch_of(OrderedJson p) { return OrderedJson{{"patch", std::move(p)}}; }

TEST(UpdateSettings, AppliesNormalisesSavesAndAnnounces) {
  AppFixture f(false);
  std::vector<std::string> effects;
  f.app.surfaces().sync_tray_checks = [&] { effects.push_back("tray"); };
  f.app.surfaces().apply_settings_to_main_window = [&] { effects.push_back("dock"); };
  f.app.surfaces().apply_pin_setting = [&](bool on) { effects.push_back(on ? "pin" : "unpin"); };

  auto empty = f.call("update_settings", patch_of(OrderedJson::object()));
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(effects, std::vector<std::string>{"tray"});
  ASSERT_EQ(f.events.events().size(), 1u);
  EXPECT_EQ(f.events.events()[0].name, "settings-changed");
  EXPECT_EQ(f.events.events()[0].payload, "null");

  effects.clear();
  auto r = f.call("update_settings", patch_of({{"alwaysOnTop", true},
                                              {"dockSide", "left"},
                                              {"historyRetentionDays", 3},
                                              {"browserPath", "   "},
                                              {"mutedUntil", nullptr},
                                              {"doubleClickAction", "none"},
                                              {"unknownKey", 1}}));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["dockSide"], "top");
  EXPECT_EQ(r.value["historyRetentionDays"], 7);
  EXPECT_FALSE(r.value.contains("browserPath"));
  EXPECT_EQ(r.value["doubleClickAction"], "none");
  EXPECT_EQ(effects, (std::vector<std::string>{"dock", "pin", "tray"}));
  // What was answered is what the file now holds.
  EXPECT_EQ(persisted_settings_json(load_settings(f.folders)).dump(), persisted_settings_json(f.settings->copy()).dump());
  EXPECT_EQ(load_settings(f.folders).app.dock_side, DockSide::top);
}

TEST(UpdateSettings, FailedSaveIsReportedAndKeptInMemory) {
  AppFixture f(false);
  // A folder where the file should be makes the replace fail.
  fs::remove(settings_file_path(f.folders));
  fs::create_directories(settings_file_path(f.folders));
  struct Case {
    const char* command;
    OrderedJson payload;
  } cases[] = {{"update_settings", patch_of({{"focusMode", true}})},
               {"set_focus", {{"enabled", true}}},
               {"mute_hour", OrderedJson::object()}};
  for (const auto& c : cases) {
    auto r = f.call(c.command, c.payload);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_TRUE(r.value.get<std::string>().starts_with("无法保存设置：")) << r.value;
    EXPECT_GT(r.value.get<std::string>().size(), std::string("无法保存设置：").size());
  }
  EXPECT_TRUE(f.settings->copy().app.focus_mode);
  EXPECT_TRUE(f.settings->copy().app.muted_until.has_value());
}

// While a refused settings file waits for the user, a change holds in memory only and a
// cache move is refused; "use_default_settings" writes the record over the file, and
// "reload_settings_file" takes a mended file.
TEST(UpdateSettings, AfterARefusedFileTheUserChooses) {
  AppFixture f;
  const fs::path file = settings_file_path(f.folders);
  testing::write_file(file, "{\"dockSide\":");
  f.settings->set_refusal_notice("refused");
  auto theme = f.call("update_settings", patch_of({{"settingsTheme", "light"}}));
  ASSERT_TRUE(theme.ok) << theme.value;
  EXPECT_EQ(testing::read_file(file), "{\"dockSide\":");
  auto move = f.call("update_settings", patch_of({{"cacheDirectory", (test_root() / "moved").string()}}));
  EXPECT_FALSE(move.ok);
  EXPECT_EQ(move.value, std::string(kChooseFirstText));
  EXPECT_FALSE(fs::exists(test_root() / "moved"));

  auto still = f.call("reload_settings_file", OrderedJson::object());
  EXPECT_FALSE(still.ok);
  EXPECT_TRUE(still.value.get<std::string>().starts_with("设置文件 " + file.string())) << still.value;
  EXPECT_EQ(testing::read_file(file), "{\"dockSide\":");

  auto defaults = f.call("use_default_settings", OrderedJson::object());
  ASSERT_TRUE(defaults.ok) << defaults.value;
  EXPECT_EQ(defaults.value["settingsTheme"], "light");
  EXPECT_EQ(load_settings(f.folders).app.settings_theme, SettingsTheme::light);
  EXPECT_FALSE(f.settings->holding_saves());

  f.settings->set_refusal_notice("refused");
  testing::write_file(file, serialize_persisted_settings_indented(default_persisted_settings()));
  auto mended = f.call("reload_settings_file", OrderedJson::object());
  ASSERT_TRUE(mended.ok) << mended.value;
  EXPECT_EQ(mended.value["settingsTheme"], "dark");
  EXPECT_FALSE(f.settings->refusal_notice());
}

TEST(UpdateSettings, BadCacheDirectoryChangesNothing) {
  AppFixture f;
  auto before = f.settings->copy();
  auto r = f.call("update_settings", patch_of({{"cacheDirectory", "relative/dir"}, {"focusMode", true}}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "缓存目录必须使用绝对路径。");
  EXPECT_EQ(f.settings->copy(), before);
  EXPECT_TRUE(f.events.events().empty());

  // Without a store there is nothing to copy from.
  AppFixture bare(false);
  auto missing = bare.call("update_settings", patch_of({{"cacheDirectory", (test_root() / "elsewhere").string()}}));
  EXPECT_EQ(missing.value, "任务缓存尚未初始化。");
}

// A folder another user could plant names in: another owner (as root, a folder given to
// nobody; otherwise a system folder), write access for group or others, and a link to
// such a folder. Each is refused with its reason and nothing changes.
TEST(UpdateSettings, CacheDirectoryOthersCanWriteIsRefused) {
  AppFixture f;
  const fs::path root = test_root() / "shared";
  fs::create_directories(root);
  auto folder_with_mode = [&](const char* name, fs::perms mode) {
    fs::path dir = root / name;
    fs::create_directories(dir);
    fs::permissions(dir, mode);
    return dir;
  };
  fs::path foreign = "/usr";
  if (::geteuid() == 0) {
    foreign = folder_with_mode("nobody", fs::perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const fs::path world = folder_with_mode("world", fs::perms::all);
  const fs::path sticky = folder_with_mode("sticky", fs::perms::all | fs::perms::sticky_bit);
  const fs::path group = folder_with_mode("group", fs::perms::owner_all | fs::perms::group_all);
  // A shared group ("users"): the write bit of the user's private group would let no one
  // else in. A user who may not give the folder that group makes it open to all instead.
  if (::chown(group.c_str(), static_cast<uid_t>(-1), 100) != 0)
    fs::permissions(group, fs::perms::others_write, fs::perm_options::add);
  fs::create_directory_symlink(world, root / "link-to-world");
  // The user's own private folder inside one that others may write: they could swap it.
  const fs::path inside = world / "mine";
  fs::create_directory(inside);
  fs::permissions(inside, fs::perms::owner_all);
  struct Case {
    fs::path dir;
    const char* says;
  } cases[] = {{foreign, "属于其他用户"},
               {world, "可以写入"},
               {sticky, "可以写入"},
               {group, "可以写入"},
               {root / "link-to-world", "可以写入"},
               {inside, "上级文件夹"},
               {world / "new", "上级文件夹"}};
  const auto before = f.settings->copy();
  for (const auto& c : cases) {
    auto r = f.call("update_settings", patch_of({{"cacheDirectory", c.dir.string()}, {"focusMode", true}}));
    EXPECT_FALSE(r.ok) << c.dir;
    EXPECT_NE(r.value.get<std::string>().find(c.says), std::string::npos) << c.dir << ": " << r.value;
    EXPECT_TRUE(r.value.get<std::string>().starts_with("缓存目录不安全")) << r.value;
    EXPECT_FALSE(fs::exists(c.dir / "inbox")) << c.dir;
  }
  EXPECT_FALSE(fs::exists(world / "new"));  // refused before anything is made
  EXPECT_EQ(f.settings->copy(), before);
  EXPECT_TRUE(f.events.events().empty());

  // The user's own folder, open for reading only, and a link to it are fine; a folder
  // the command makes is 0700 whatever the umask.
  const fs::path readable = folder_with_mode("readable", fs::perms::owner_all | fs::perms::group_read |
                                                             fs::perms::group_exec | fs::perms::others_read |
                                                             fs::perms::others_exec);
  fs::create_directory_symlink(readable, root / "link-to-readable");
  for (const fs::path& ok : {readable, root / "link-to-readable"}) {
    auto r = f.call("update_settings", patch_of({{"cacheDirectory", ok.string()}}));
    EXPECT_TRUE(r.ok) << ok << ": " << r.value;
  }
  const mode_t old_mask = ::umask(0);
  auto made = f.call("update_settings", patch_of({{"cacheDirectory", (root / "fresh" / "cache").string()}}));
  ::umask(old_mask);
  ASSERT_TRUE(made.ok) << made.value;
  for (const char* sub : {"", "inbox", "inbox-failed", "logs"}) {
    EXPECT_EQ(fs::status(root / "fresh" / "cache" / sub).permissions(), fs::perms::owner_all) << sub;
  }
}

// A link the user names, swapped all the while between the user's own folder and one of
// another user's: the command copies the store only into the folder it judged. Held in a
// folder that someone else can change, the link is refused whatever it points at.
TEST(UpdateSettings, CacheDirectoryThroughASwappedLinkGoesOnlyWhereItWasJudged) {
  AppFixture f;
  const fs::path root = test_root() / "swap";
  auto folder = [&](const char* name, fs::perms mode, bool given_away) {
    fs::path dir = root / name;
    fs::create_directories(dir);
    if (given_away && ::geteuid() == 0) EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    fs::permissions(dir, given_away && ::geteuid() != 0 ? fs::perms::all : mode);
    return dir;
  };
  const fs::path own = folder("own", fs::perms::owner_all, false);
  const fs::path theirs = folder("theirs", fs::perms::all, true);
  const fs::path drop = folder("drop", fs::perms::owner_all, true);
  int taken = 0;
  {
    testing::LinkSwapper swapper(root / "link", own, theirs);
    for (int i = 0; i < 30; ++i) {
      auto r = f.call("update_settings", patch_of({{"cacheDirectory", (root / "link").string()}}));
      if (r.ok) ++taken;
      else EXPECT_TRUE(r.value.get<std::string>().starts_with("缓存目录不安全")) << r.value;
    }
  }
  EXPECT_GT(taken, 0);
  EXPECT_TRUE(fs::exists(own / "tasks.sqlite"));
  {
    testing::LinkSwapper swapper(drop / "link", own, theirs);
    for (int i = 0; i < 30; ++i) {
      auto r = f.call("update_settings", patch_of({{"cacheDirectory", (drop / "link").string()}}));
      EXPECT_FALSE(r.ok);
    }
  }
  for (const char* name : {"tasks.sqlite", "tasks.sqlite-wal", "voice.sqlite", "inbox"}) {
    EXPECT_FALSE(fs::exists(theirs / name)) << name;
  }
  // The setting keeps the path as written; the next start judges it afresh.
  EXPECT_EQ(f.settings->copy().app.cache_directory, (root / "link").string());
}

sqlite3* open_db(const fs::path& p) {
  sqlite3* db = nullptr;
  sqlite3_open(p.c_str(), &db);
  return db;
}

void make_store(const fs::path& p, const char* value) {
  sqlite3* db = open_db(p);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(v TEXT);", nullptr, nullptr, nullptr);
  std::string sql = std::string("INSERT INTO t VALUES('") + value + "')";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

std::string store_value(const fs::path& p) {
  sqlite3* db = open_db(p);
  std::string out;
  sqlite3_exec(db, "SELECT group_concat(v) FROM t", [](void* o, int, char** v, char**) {
    *static_cast<std::string*>(o) = v[0] ? v[0] : "";
    return 0;
  }, &out, nullptr);
  sqlite3_close(db);
  return out;
}

TEST(UpdateSettings, CacheDirectoryChangeCarriesEveryStoreAndNeedsARestart) {
  AppFixture f;
  f.add_task("kept");
  fs::path old_dir = f.services.cache_dir.get();
  make_store(old_dir / "voice.sqlite", "voice-history");
  make_store(old_dir / "pricing-cache.sqlite", "prices");
  testing::write_file(old_dir / "work-usage" / "abc" / "2025-01.json", "{\"m\":1}");

  fs::path new_dir = test_root() / "new-cache";
  // A newer price cache already in the new folder stays.
  fs::create_directories(new_dir);
  make_store(new_dir / "pricing-cache.sqlite", "newer-prices");
  fs::last_write_time(new_dir / "pricing-cache.sqlite", fs::file_time_type::clock::now() + std::chrono::hours(1));

  auto r = f.call("update_settings", patch_of({{"cacheDirectory", new_dir.string()}}));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["cacheDirectory"], new_dir.string());
  for (const char* sub : {"inbox", "inbox-failed", "logs"}) EXPECT_TRUE(fs::is_directory(new_dir / sub)) << sub;
  EXPECT_EQ(store_value(new_dir / "voice.sqlite"), "voice-history");
  EXPECT_EQ(store_value(new_dir / "pricing-cache.sqlite"), "newer-prices");
  EXPECT_EQ(testing::read_file(new_dir / "work-usage" / "abc" / "2025-01.json"), "{\"m\":1}");
  auto copied = open_task_store(new_dir / "tasks.sqlite");
  ASSERT_TRUE(copied);
  EXPECT_EQ(load_recent_tasks(*copied)->size(), 1u);
  for (auto& e : fs::recursive_directory_iterator(new_dir)) {
    EXPECT_EQ(e.path().string().find(".copying"), std::string::npos) << e.path();
  }

  // The running process keeps its folder, so a restart stays required.
  EXPECT_EQ(f.services.cache_dir.get(), old_dir);
  for (int i = 0; i < 2; ++i) {
    auto info = f.call("storage_info");
    EXPECT_EQ(info.value["activeDirectory"], old_dir.string());
    EXPECT_EQ(info.value["configuredDirectory"], new_dir.string());
    EXPECT_TRUE(info.value["restartRequired"].get<bool>());
  }

  // Back to the application folder: the setting is absent again.
  auto back = f.call("update_settings", patch_of({{"cacheDirectory", ""}}));
  ASSERT_TRUE(back.ok) << back.value;
  EXPECT_FALSE(back.value.contains("cacheDirectory"));
  EXPECT_FALSE(f.call("storage_info").value["restartRequired"].get<bool>());
}

// The cache folder removed while the application runs, and another account at once makes
// one of its own at that name (0777) with a task store and a voice history of its own rows
// (0666): a move saved then, whether the inbox thread has already moved the store to the
// application folder or not, carries the user's store, and the other caches from the
// application folder, where the running application keeps them from then on. Nothing of
// the other account's reaches the new folder, and the folder is told as not in use.
TEST(UpdateSettings, CacheMoveAfterAnotherAccountRemadeTheFolderCarriesNothingOfTheirs) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  testing::LocalAccounts accounts;
  auto other = accounts.add("m");
  ASSERT_TRUE(other);
  AppFixture f(false);
  const fs::path app_dir = default_app_data_dir(f.folders);
  const fs::path shared = test_root() / "shared";  // as /tmp
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  auto theirs = [&](const fs::path& p, mode_t mode) {
    ASSERT_EQ(::chown(p.c_str(), other->uid, other->gid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  for (const bool store_relinked_first : {true, false}) {
    SCOPED_TRACE(store_relinked_first ? "store already in the application folder" : "store not looked at yet");
    const std::string mine = store_relinked_first ? "mine-after-a-look" : "mine-before-a-look";
    const fs::path cache = shared / ("cache-" + mine);
    fs::create_directory(cache);
    fs::permissions(cache, fs::perms::owner_all);
    auto store = open_task_store(cache / "tasks.sqlite");
    ASSERT_TRUE(store) << store.error();
    f.collector = std::make_shared<CollectorState>(std::move(*store));
    f.app.states().store.put(f.collector);
    f.services.cache_dir.set(cache);
    ASSERT_TRUE(f.settings->modify_and_save([&](PersistedSettings& s) { s.app.cache_directory = cache.string(); }));
    f.add_task(mine);
    // Where the voice history went when it was next used after the folder went.
    fs::remove(app_dir / "voice.sqlite");
    make_store(app_dir / "voice.sqlite", "my-voice");

    fs::remove_all(cache);
    fs::create_directory(cache);
    theirs(cache, 0777);
    {
      auto planted = open_task_store(cache / "tasks.sqlite");
      ASSERT_TRUE(planted);
      TaskEvent e;
      e.event_id = "ev-theirs";
      e.task_id = "theirs";
      e.occurred_at = now_rfc3339_ms();
      e.kind = TaskEventKind::completed;
      e.source = TaskSource::codex;
      e.title = "T theirs";
      (void)apply_task_event(*planted, e);
    }
    make_store(cache / "voice.sqlite", "their-voice");
    for (const auto& entry : fs::directory_iterator(cache)) theirs(entry.path(), 0666);
    if (store_relinked_first) ASSERT_TRUE(relink_gone_store(*f.collector, app_dir));

    const fs::path target = test_root() / ("moved-" + mine);
    auto r = f.call("update_settings", patch_of({{"cacheDirectory", target.string()}}));
    ASSERT_TRUE(r.ok) << r.value;
    auto moved = open_task_store(target / "tasks.sqlite");
    ASSERT_TRUE(moved) << moved.error();
    auto tasks = load_recent_tasks(*moved);
    ASSERT_TRUE(tasks);
    std::vector<std::string> ids;
    for (const auto& t : *tasks) ids.push_back(t.id);
    EXPECT_NE(std::find(ids.begin(), ids.end(), mine), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "theirs"), ids.end());
    EXPECT_EQ(store_value(target / "voice.sqlite"), "my-voice");
    // The store in use is the user's own, in the application folder; the move that put it
    // there tells of the folder not in use (the inbox thread's look tells of its own).
    EXPECT_EQ(f.collector->with_store([](TaskStore& s) { return fs::path(s.db().file_name()); }),
              app_dir / "tasks.sqlite");
    if (!store_relinked_first) {
      const auto refusal = f.settings->cache_dir_refusal();
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->folder, cache.string());
    }
  }
}

// The move reads the store through a connection of its own: while it runs, the panel is
// answered, hook events are applied to the store in use, and a second change of folder is
// refused. What the old store got during and after the move is in the new one after the
// restart.
TEST(UpdateSettings, CacheMoveLeavesTheStoreInUseAndLosesNothingOfItsTime) {
  using namespace std::chrono_literals;
  AppFixture f;
  f.add_task("before");
  const fs::path new_dir = test_root() / "moved-cache";
  int probes = 0;
  f.events.on_emit = [&](std::string_view name, const OrderedJson& payload) {
    if (name != "cache-move-progress" || payload["finished"].get<bool>() || probes++ > 0) return;
    // On the moving thread, part-way: a store lock held by the move would never come free.
    auto listed = std::async(std::launch::async, [&] { return f.call("list_tasks"); });
    ASSERT_EQ(listed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(listed.get().ok);
    auto during = std::async(std::launch::async, [&] { f.add_task("during"); });
    ASSERT_EQ(during.wait_for(10s), std::future_status::ready);
    auto second = f.call("update_settings", patch_of({{"cacheDirectory", (test_root() / "third").string()}}));
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.value, std::string(kMoveRunningText));
  };
  auto r = f.call("update_settings", patch_of({{"cacheDirectory", new_dir.string()}}));
  f.events.on_emit = nullptr;
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(probes, 1);
  EXPECT_FALSE(fs::exists(test_root() / "third" / "tasks.sqlite"));
  const auto finished = f.events.events();
  auto last_move = std::find_if(finished.rbegin(), finished.rend(), [](auto& e) { return e.name == "cache-move-progress"; });
  ASSERT_NE(last_move, finished.rend());
  EXPECT_NE(last_move->payload.find("\"finished\":true"), std::string::npos) << last_move->payload;
  f.add_task("after");

  // The next start opens the new folder's store and takes over what came since.
  auto moved = open_task_store(new_dir / "tasks.sqlite");
  ASSERT_TRUE(moved) << moved.error();
  auto brought = bring_over_since_move(*moved);
  ASSERT_TRUE(brought) << brought.error();
  ASSERT_TRUE(brought->has_value());
  for (const char* id : {"before", "during", "after"}) {
    EXPECT_TRUE(get_task(*moved, id).value().has_value()) << id;
    auto events = moved->db().exists("SELECT 1 FROM events WHERE task_id = ?1", {id});
    EXPECT_TRUE(events && *events) << id;
  }
  // Once only: a second start has nothing to take over.
  auto again = bring_over_since_move(*moved);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  // An event file a hook left in the old inbox just before the restart is read in the new one.
  const fs::path old_dir = f.services.cache_dir.get();
  testing::write_file(old_dir / "inbox" / "late.json", "{}");
  testing::write_file(old_dir / "inbox" / "taken.json", "old");
  testing::write_file(new_dir / "inbox" / "taken.json", "new");
  EXPECT_EQ(carry_inbox_leftovers((*brought)->from.parent_path(), new_dir), 1);
  EXPECT_TRUE(fs::exists(new_dir / "inbox" / "late.json"));
  EXPECT_EQ(testing::read_file(new_dir / "inbox" / "taken.json"), "new");
  // A second move may start now.
  EXPECT_TRUE(CacheMoveTicket::claim().has_value());
}

TEST(SettingsCommands, FocusAndMuteToggle) {
  AppFixture f(false);
  int tray_syncs = 0;
  f.app.surfaces().sync_tray_checks = [&] { ++tray_syncs; };
  auto focus = f.call("set_focus", OrderedJson{{"enabled", true}});
  ASSERT_TRUE(focus.ok);
  EXPECT_TRUE(focus.value["focusMode"].get<bool>());
  EXPECT_TRUE(load_settings(f.folders).app.focus_mode);

  auto muted = f.call("mute_hour");
  ASSERT_TRUE(muted.ok);
  ASSERT_TRUE(muted.value.contains("mutedUntil"));
  auto until = rfc3339_unix_ms(muted.value["mutedUntil"].get<std::string>());
  ASSERT_TRUE(until);
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(*until - now_ms), 3600000.0, 5000.0);
  auto unmuted = f.call("mute_hour");
  EXPECT_FALSE(unmuted.value.contains("mutedUntil"));
  EXPECT_EQ(tray_syncs, 3);
  // Neither announces a settings change.
  EXPECT_TRUE(f.events.events().empty());
}

}  // namespace
}  // namespace quillmoth
