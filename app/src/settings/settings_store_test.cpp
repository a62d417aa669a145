#include "settings/settings_store.h"
#include "settings/settings_refusal_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <date/date.h>

#include <mutex>

#include "settings/settings_cache_dir.h"
#include "settings/settings_cache_dir_cases.h"
#include "settings/settings_file_read.h"
#include "settings/settings_patch.h"
#include "settings/cache_dir_setting.h"
#include "seams/app_folder.h"
#include "fake/known_folders_fake.h"
#include "platform/known_folders.h"
#include "crafted_files.h"
#include "test_env.h"
#include "base/util/log.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::test_root;
using testing::write_file;

constexpr const char* kValid =
    R"({"dockSide":"right","alwaysOnTop":false,"autostart":true,"focusMode":false,"historyRetentionDays":30,)"
    R"("adapters":{"codex":true,"cursor":false,"grokCli":true},"doubleClickAction":"none"})";

// Collects log records while alive.
class LogRecorder {
 public:
  LogRecorder() {
    previous_ = log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogRecorder() { log::set_sink(previous_); }
  std::vector<log::Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  log::Sink previous_;
  std::mutex mutex_;
  std::vector<log::Record> records_;
};

// The folders of the test's own HOME and XDG_CONFIG_HOME.
class SettingsStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<const platform::KnownFolders> system_folders = platform::make_system_known_folders();
  const platform::KnownFolders& folders = *system_folders;
};

TEST_F(SettingsStoreTest, MissingFileGivesDefaultsAndCreatesNothing) {
  LogRecorder logs;
  PersistedSettings s = load_settings(folders);
  EXPECT_EQ(s, default_persisted_settings());
  EXPECT_EQ(s.app.settings_theme, SettingsTheme::dark);
  EXPECT_FALSE(fs::exists(settings_file_path(folders)));
  EXPECT_FALSE(fs::exists(default_app_data_dir(folders)));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SettingsStoreTest, ValidFileLoadsNormalised) {
  write_file(settings_file_path(folders), kValid);
  PersistedSettings s = load_settings(folders);
  EXPECT_EQ(s.app.dock_side, DockSide::right);
  EXPECT_TRUE(s.app.autostart);
  EXPECT_FALSE(s.app.adapters.cursor);
  EXPECT_EQ(s.app.history_retention_days, 30u);
  EXPECT_EQ(s.double_click_action, "none");
}

TEST_F(SettingsStoreTest, BadFilesGiveExactlyTheDefaultsWithoutLogOrWrite) {
  const std::string valid = kValid;
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string doc = valid;
    doc.replace(doc.find(from), from.size(), to);
    return doc;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not JSON", "settings"},
      {"empty object", "{}"},
      {"byte-order mark", "\xEF\xBB\xBF" + valid},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"trailing text", valid + "\n}"},
      {"not UTF-8", replace("\"none\"", "\"n\xFF\"")},
      {"Latin-1 text", replace("\"none\"", "\"caf\xE9\"")},
      {"repeated key", replace("\"autostart\":true", "\"autostart\":true,\"autostart\":true")},
      {"wrong kind", replace("\"alwaysOnTop\":false", "\"alwaysOnTop\":0")},
      {"retention as float", replace("30", "7.0")},
      {"retention as text", replace("30", "\"7\"")},
      {"unknown dock word", replace("\"right\"", "\"Right\"")},
      {"missing adapter switch", replace(",\"grokCli\":true", "")},
      {"top-level array", "[" + valid + "]"},
      {"deep nesting", std::string(50000, '[') + std::string(50000, ']')},
  };
  PersistedSettings defaults = default_persisted_settings();
  defaults.app = normalize_app_settings(defaults.app);
  LogRecorder logs;
  for (const auto& [name, bytes] : cases) {
    write_file(settings_file_path(folders), bytes);
    EXPECT_EQ(load_settings(folders), defaults) << name;
    EXPECT_EQ(read_file(settings_file_path(folders)), bytes) << name << ": the file must stay as it was";
  }
  EXPECT_TRUE(logs.records().empty());
}

// What stands in place of settings.json is refused at once, in the reader's own words (the
// settings window says them in Chinese): a socket as no regular file, not as a missing
// device.
TEST_F(SettingsStoreTest, ASettingsFileThatIsNoRegularFileIsRefusedAtOnce) {
  using testing::Crafted;
  const std::pair<Crafted, std::string> cases[] = {
      {Crafted::fifo, "not a regular file"},
      {Crafted::dev_zero_link, "not a regular file"},
      {Crafted::over_limit, "the file is larger than 1048576 bytes"},
      {Crafted::socket, "not a regular file"},
      {Crafted::directory, "Is a directory"},
  };
  const fs::path path = test_root() / "qm" / "settings.json";
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(std::string(testing::crafted_name(kind)));
    testing::craft_file(path, kind, kMaxSettingsFileBytes);
    SettingsFileRead read = read_settings_file(path.string());
    EXPECT_EQ(read.refused, reason);
    EXPECT_FALSE(read.bytes);
  }
}

// The table the bridge's tests hold the bridge to: the folder the application resolves
// for each file, and whether it reports the file as refused.
TEST_F(SettingsStoreTest, EverySettingsFileLeadsToTheFolderTheBridgeWritesTo) {
  for (const auto& c : settings_cases::cache_dir_cases()) {
    write_file(settings_file_path(folders), c.file);
    LoadedSettings loaded = load_settings_reporting(folders);
    EXPECT_EQ(loaded.refused.has_value(), c.refused) << c.name << ": " << loaded.refused.value_or("");
    auto dir = resolve_cache_dir_setting(folders, loaded.settings.app.cache_directory);
    ASSERT_TRUE(dir) << c.name;
    EXPECT_EQ(dir->string(), c.directory.value_or(default_app_data_dir(folders).string())) << c.name;
    const SettingsCacheDir rule = cache_dir_from_settings_file(c.file);
    EXPECT_EQ(rule.directory, c.directory) << c.name;
    EXPECT_EQ(rule.refused.has_value(), c.refused) << c.name;
  }
  fs::remove(settings_file_path(folders));
  EXPECT_FALSE(load_settings_reporting(folders).refused);  // a missing file is no refusal
  fs::create_directories(settings_file_path(folders));     // one that cannot be read is
  const LoadedSettings folder = load_settings_reporting(folders);
  EXPECT_EQ(folder.refused, "Is a directory");
  // The banner tells a system failure by its number, in Chinese.
  EXPECT_NE(refused_settings_notice(settings_file_path(folders), folder).find("（这是一个目录）"), std::string::npos);
  fs::remove(settings_file_path(folders));
  // Past the size limit both refuse the file unread (a sparse 300 MB file here).
  write_file(settings_file_path(folders), settings_cases::settings_file(R"(,"cacheDirectory":"/srv/q")"));
  fs::resize_file(settings_file_path(folders), 300u << 20);
  LoadedSettings big = load_settings_reporting(folders);
  EXPECT_EQ(big.refused, "the file is larger than 1048576 bytes");
  EXPECT_FALSE(big.settings.app.cache_directory);
  // Kept aside too, unread, and once.
  ASSERT_TRUE(big.kept_copy);
  EXPECT_EQ(fs::file_size(*big.kept_copy), 300u << 20);
  EXPECT_EQ(load_settings_reporting(folders).kept_copy, big.kept_copy);
  ASSERT_TRUE(save_settings_checked(folders, default_persisted_settings()));
  EXPECT_EQ(fs::file_size(*big.kept_copy), 300u << 20);
}

// A file another user could have written is refused like a damaged one, and kept aside.
TEST_F(SettingsStoreTest, AFileOthersCouldHaveWrittenIsRefused) {
  struct Case {
    uid_t owner;
    mode_t mode, folder;
    std::optional<std::string> refused;
  } cases[] = {
      {1000, 0600, 0755, std::nullopt},
      {0, 0644, 0755, std::nullopt},
      {65534, 0600, 0700, "the file belongs to another user"},
      {1000, 0620, 0750, "group or other users can write to the file"},
      {1000, 0602, 0701, "group or other users can write to the file"},
      {1000, 0666, 0700, std::nullopt},  // no one else can enter the folder
      {1000, 0602, 0750, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_file_owner_refusal(c.owner, c.mode, 1000, c.folder), c.refused) << std::oct << c.mode << " " << c.folder;
  }

  const fs::path path = settings_file_path(folders);
  const std::string named = settings_cases::settings_file(R"(,"cacheDirectory":"/srv/q")");
  write_file(path, named);
  fs::permissions(path.parent_path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read | fs::perms::others_write);
  LoadedSettings open = load_settings_reporting(folders);
  EXPECT_EQ(open.refused, "group or other users can write to the file");
  EXPECT_FALSE(open.settings.app.cache_directory);
  ASSERT_TRUE(open.kept_copy);
  EXPECT_EQ(read_file(*open.kept_copy), named);
  if (::geteuid() != 0) return;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(load_settings_reporting(folders).refused, "the file belongs to another user");
}

// While a refused file waits for the user's choice nothing writes over it: not a dock
// position, not a change in the settings window. Then either choice ends the wait.
TEST_F(SettingsStoreTest, ARefusedFileIsNotWrittenOverUntilTheUserChooses) {
  const fs::path path = settings_file_path(folders);
  const std::string broken = std::string(kValid).insert(std::string(kValid).size() - 1, ",");
  write_file(path, broken);
  const LoadedSettings loaded = load_settings_reporting(folders);
  ASSERT_TRUE(loaded.refused);
  SettingsState state(folders, loaded.settings);
  state.set_refusal_notice(refused_settings_notice(path, loaded));
  EXPECT_TRUE(state.holding_saves());
  ASSERT_TRUE(state.modify_and_save([](PersistedSettings& s) { s.monitor_docks["m"] = MonitorDock{DockSide::left, 4}; }));
  ASSERT_TRUE(state.modify_and_save([](PersistedSettings& s) { s.app.settings_theme = SettingsTheme::light; }));
  EXPECT_EQ(state.copy().app.settings_theme, SettingsTheme::light);  // in force for this run
  EXPECT_EQ(read_file(path), broken);

  // Read again while still broken: still held, the notice stays.
  EXPECT_FALSE(state.reload_file());
  EXPECT_TRUE(state.holding_saves());
  EXPECT_EQ(read_file(path), broken);

  // Mended by the user and read again: the file's settings, saves go through.
  write_file(path, kValid);
  EXPECT_TRUE(state.reload_file());
  EXPECT_FALSE(state.refusal_notice());
  EXPECT_EQ(state.copy().app.dock_side, DockSide::right);
  ASSERT_TRUE(state.modify_and_save([](PersistedSettings& s) { s.app.focus_mode = true; }));
  EXPECT_TRUE(load_settings(folders).app.focus_mode);

  // The other choice: the defaults with the changes made since replace the file.
  write_file(path, broken);
  SettingsState fresh(folders, load_settings_reporting(folders).settings);
  fresh.set_refusal_notice("refused");
  ASSERT_TRUE(fresh.modify_and_save([](PersistedSettings& s) { s.app.settings_theme = SettingsTheme::light; }));
  EXPECT_EQ(read_file(path), broken);
  ASSERT_TRUE(fresh.use_defaults());
  EXPECT_FALSE(fresh.holding_saves());
  const LoadedSettings after = load_settings_reporting(folders);
  EXPECT_FALSE(after.refused);
  EXPECT_EQ(after.settings.app.settings_theme, SettingsTheme::light);
}

std::vector<fs::path> refused_copies(const fs::path& settings) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(settings.parent_path())) {
    if (e.path().filename().string().starts_with("settings.json.refused-")) out.push_back(e.path());
  }
  return out;
}

// A refused file is the user's own settings with one bad character: its bytes are kept
// aside before a saved change replaces it with the defaults, once per distinct content.
TEST_F(SettingsStoreTest, ARefusedFileIsKeptAsideBeforeAnySave) {
  const fs::path path = settings_file_path(folders);
  const std::string broken = "{\"app\": {\"cacheDirectory\": \"/data/qm\",}}";
  write_file(path, broken);
  const LoadedSettings loaded = load_settings_reporting(folders);
  ASSERT_TRUE(loaded.refused);
  auto copies = refused_copies(path);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(loaded.kept_copy, copies[0]);
  // The settings window says which file was set aside, why, and where its bytes are.
  const std::string notice = refused_settings_notice(path, loaded);
  EXPECT_NE(notice.find(path.string()), std::string::npos) << notice;
  EXPECT_NE(notice.find(copies[0].string()), std::string::npos) << notice;
  EXPECT_NE(notice.find(settings_refusal_reason(*loaded.refused)), std::string::npos) << notice;
  SettingsState state(folders);
  state.set_refusal_notice(notice);
  StorageInfo info = storage_info_for(folders, state.copy(), default_app_data_dir(folders));
  info.settings_refused = state.refusal_notice();
  EXPECT_NE(serialize_storage_info(info).find(R"("settingsRefused":")"), std::string::npos);
  EXPECT_EQ(read_file(copies[0]), broken);
  EXPECT_EQ(read_file(path), broken);
  struct stat st {};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_settings_reporting(folders).kept_copy, copies[0]);
  EXPECT_EQ(refused_copies(path).size(), 1u);  // the same bytes: no second copy

  ASSERT_TRUE(save_settings_checked(folders, default_persisted_settings()));
  EXPECT_EQ(read_file(copies[0]), broken);
  write_file(path, "{");
  EXPECT_TRUE(load_settings_reporting(folders).refused);
  EXPECT_EQ(refused_copies(path).size(), 2u);
  save_settings(folders, default_persisted_settings());
  EXPECT_FALSE(load_settings_reporting(folders).refused);  // a readable file is not copied
  EXPECT_EQ(refused_copies(path).size(), 2u);
}

// A refused settings file that is a link to another user's file: what is kept is the
// user's own copy, made from the file as it was judged, never a second name for theirs;
// an earlier copy that is such a name is not taken for one. Another user's file too large
// to copy is kept not at all, and never read.
TEST_F(SettingsStoreTest, ALinkToAnotherUsersFileIsKeptOnlyAsACopyOfTheUsersOwn) {
  if (::geteuid() != 0) return;  // only root can give a file away
  const fs::path path = settings_file_path(folders);
  const fs::path theirs = test_root() / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fs::permissions(theirs, fs::perms::all);
  const fs::path file = theirs / "settings.json";
  auto give = [&](std::uintmax_t size) {
    write_file(file, kValid);
    if (size) fs::resize_file(file, size);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  };
  fs::create_directories(path.parent_path());
  fs::create_symlink(file, path);
  for (std::uintmax_t size : {std::uintmax_t{0}, std::uintmax_t{2} << 20}) {
    give(size);
    const LoadedSettings loaded = load_settings_reporting(folders);
    EXPECT_EQ(loaded.refused, "the file belongs to another user") << size;
    ASSERT_TRUE(loaded.kept_copy) << size;
    struct stat kept {}, source {};
    ASSERT_EQ(::lstat(loaded.kept_copy->c_str(), &kept), 0);
    ASSERT_EQ(::stat(file.c_str(), &source), 0);
    EXPECT_TRUE(S_ISREG(kept.st_mode));
    EXPECT_NE(kept.st_ino, source.st_ino) << size;
    EXPECT_EQ(kept.st_uid, ::geteuid());
    EXPECT_EQ(kept.st_mode & 0777, 0600u);
    EXPECT_EQ(kept.st_size, source.st_size);
    // They change their file: the copy stays as it was.
    fs::resize_file(file, source.st_size + 10);
    EXPECT_EQ(fs::file_size(*loaded.kept_copy), static_cast<std::uintmax_t>(source.st_size));
  }
  give(std::uintmax_t{300} << 20);
  EXPECT_FALSE(load_settings_reporting(folders).kept_copy);

  give(0);
  const fs::path legacy = path.string() + ".refused-29991231-235959";  // the newest by name
  fs::create_hard_link(file, legacy);
  const LoadedSettings again = load_settings_reporting(folders);
  ASSERT_TRUE(again.kept_copy);
  EXPECT_NE(*again.kept_copy, legacy);
  EXPECT_EQ(read_file(*again.kept_copy), kValid);
}

TEST_F(SettingsStoreTest, DoubleClickActionIsCorrectedOnLoad) {
  struct Case {
    const char* stored;
    const char* loaded;
  };
  for (const Case& c : {Case{"none", "none"}, Case{"open-latest", "open-latest"}, Case{"NONE", "open-latest"},
                        Case{"", "open-latest"}, Case{"open", "open-latest"}}) {
    std::string doc = kValid;
    doc.replace(doc.find("\"none\""), 6, std::string("\"") + c.stored + "\"");
    write_file(settings_file_path(folders), doc);
    EXPECT_EQ(load_settings(folders).double_click_action, c.loaded) << c.stored;
  }
}

TEST_F(SettingsStoreTest, LoadNormalisesWhatItReads) {
  std::string doc = kValid;
  doc.replace(doc.find("30"), 2, "14");
  doc.pop_back();
  doc += R"(,"cacheDirectory":"  relative ","voice":{"hotkey":{"key":"F9","vkCode":120},"maxDurationSecs":5}})";
  write_file(settings_file_path(folders), doc);
  PersistedSettings s = load_settings(folders);
  EXPECT_EQ(s.app.history_retention_days, 7u);
  EXPECT_EQ(s.app.cache_directory, std::nullopt);
  EXPECT_EQ(s.app.voice.hotkeys, (std::vector<VoiceHotkeySpec>{{"F9", {}, 120, std::nullopt}}));
  EXPECT_EQ(s.app.voice.hotkey.key, "F9");
  EXPECT_EQ(s.app.voice.max_duration_secs, 15u);
}

TEST_F(SettingsStoreTest, SaveWritesIndentedDocumentByReplacingTheFile) {
  PersistedSettings s = default_persisted_settings();
  s.app.focus_mode = true;
  ASSERT_TRUE(save_settings_checked(folders, s));
  const std::string text = read_file(settings_file_path(folders));
  EXPECT_TRUE(text.starts_with("{\n  \"settingsTheme\": \"dark\",\n"));
  EXPECT_TRUE(text.ends_with("\n}"));
  EXPECT_EQ(text.find("mutedUntil"), std::string::npos);
  EXPECT_NE(text.find("\"monitorDocks\": {},"), std::string::npos);

  // An existing file is replaced (its mode kept) and no temporary file stays behind.
  ::chmod(settings_file_path(folders).c_str(), 0600);
  struct stat before {};
  ::stat(settings_file_path(folders).c_str(), &before);
  s.app.focus_mode = false;
  save_settings(folders, s);
  struct stat after {};
  ::stat(settings_file_path(folders).c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(default_app_data_dir(folders))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
  EXPECT_EQ(load_settings(folders), s);
}

TEST_F(SettingsStoreTest, SaveThroughALinkedSettingsFileKeepsTheLink) {
  const fs::path real = test_root() / "dotfiles" / "quillmoth-settings.json";
  write_file(real, kValid);
  fs::create_directories(settings_file_path(folders).parent_path());
  fs::create_symlink(real, settings_file_path(folders));
  PersistedSettings s = load_settings(folders);
  s.app.focus_mode = true;
  ASSERT_TRUE(save_settings_checked(folders, s));
  EXPECT_TRUE(fs::is_symlink(settings_file_path(folders)));
  EXPECT_EQ(read_file(real), serialize_persisted_settings_indented(s));
  EXPECT_TRUE(load_settings(folders).app.focus_mode);
}

TEST_F(SettingsStoreTest, FailedSaveIsLoggedAndReportedOnlyByTheCheckedForm) {
  platform::FakeKnownFolders fake;
  fake.roaming = test_root() / "file-not-folder";
  write_file(test_root() / "file-not-folder", "x");

  LogRecorder logs;
  PersistedSettings s = default_persisted_settings();
  EXPECT_FALSE(save_settings_checked(fake, s));
  save_settings(fake, s);  // goes on regardless
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].message, "settings save failed");

  // The in-memory change survives a failed save.
  SettingsState state(fake, s);
  auto saved = state.modify_and_save([](PersistedSettings& p) { p.app.autostart = true; });
  EXPECT_FALSE(saved);
  EXPECT_TRUE(state.copy().app.autostart);
}

// A change saved "later" (the main thread's) is on disk once the writer is through, in the
// order of the changes beside the ones that wait, and at the latest when the record goes.
TEST_F(SettingsStoreTest, ChangesSavedLaterReachTheDiskInOrderAndBeforeTheRecordGoes) {
  const fs::path path = settings_file_path(folders);
  {
    SettingsState state(folders);
    state.modify_and_save_later([](PersistedSettings& s) { s.monitor_docks["m"] = MonitorDock{DockSide::left, 4}; });
    ASSERT_TRUE(state.modify_and_save([](PersistedSettings& s) { s.app.focus_mode = true; }));
    auto read = load_settings(folders);
    EXPECT_TRUE(read.app.focus_mode);
    EXPECT_EQ(read.monitor_docks.at("m"), (MonitorDock{DockSide::left, 4}));

    state.modify_and_save_later([](PersistedSettings& s) { s.app.settings_theme = SettingsTheme::light; });
    state.flush_saves();
    EXPECT_EQ(load_settings(folders).app.settings_theme, SettingsTheme::light);

    for (double along : {100.0, 200.0, 300.0})
      state.modify_and_save_later([&](PersistedSettings& s) { s.monitor_docks["m"] = MonitorDock{DockSide::top, along}; });
  }
  EXPECT_EQ(load_settings(folders).monitor_docks.at("m"), (MonitorDock{DockSide::top, 300}));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(SettingsStoreTest, ExpiredMuteIsClearedAndSaved) {
  using namespace std::chrono;
  const auto now = date::sys_days(date::year{2030} / 1 / 1) + hours(12);
  struct Case {
    std::optional<std::string> muted;
    bool cleared;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"2030-01-01T12:00:01.000Z", false},
      {"2030-01-01T20:00:00.5+08:00", false},  // 12:00:00.5 UTC
      {"2030-01-01 12:00:00.001z", false},
      {"2030-01-01T12:00:00.000Z", true},  // equal to now
      {"2030-01-01T11:59:59.000Z", true},
      {"2030-01-01T19:59:59+08:00", true},
      {"tomorrow", true},
      {"2030-01-01T13:00:00", true},  // no offset: not RFC 3339
      {"2030-02-30T13:00:00Z", true},
      {"", true},
  };
  for (const auto& c : cases) {
    fs::remove(settings_file_path(folders));
    PersistedSettings s = default_persisted_settings();
    s.app.muted_until = c.muted;
    EXPECT_EQ(clear_expired_mute(folders, s, now), c.cleared) << c.muted.value_or("none");
    EXPECT_EQ(fs::exists(settings_file_path(folders)), c.cleared) << c.muted.value_or("none");
    if (c.cleared) {
      EXPECT_FALSE(s.app.muted_until);
      EXPECT_EQ(read_file(settings_file_path(folders)).find("mutedUntil"), std::string::npos);
    } else {
      EXPECT_EQ(s.app.muted_until, c.muted);
    }
  }
}

TEST_F(SettingsStoreTest, GetSettingsCopiesAfterClearingExpiredMute) {
  PersistedSettings s = default_persisted_settings();
  s.app.muted_until = "2000-01-01T00:00:00.000Z";
  SettingsState state(folders, s);
  PersistedSettings copy = get_settings(state);
  EXPECT_FALSE(copy.app.muted_until);
  EXPECT_FALSE(state.copy().app.muted_until);
  EXPECT_TRUE(fs::exists(settings_file_path(folders)));

  state.with_lock([](PersistedSettings& p) { p.app.muted_until = "2999-01-01T00:00:00.000Z"; });
  EXPECT_EQ(get_settings(state).app.muted_until, std::optional<std::string>("2999-01-01T00:00:00.000Z"));
}

TEST_F(SettingsStoreTest, StorageInfo) {
  PersistedSettings s = default_persisted_settings();
  const fs::path app_dir = default_app_data_dir(folders);
  StorageInfo fresh = storage_info_for(folders, s, app_dir);
  EXPECT_EQ(fresh.active_directory, fresh.default_directory);
  EXPECT_FALSE(fresh.restart_required);
  EXPECT_EQ(serialize_storage_info(fresh),
            R"({"defaultDirectory":")" + fresh.default_directory + R"(","activeDirectory":")" +
                fresh.default_directory + R"(","configuredDirectory":null,"restartRequired":false})");
  StorageInfo told = fresh;
  told.inbox_problems = {"磁盘已满"};
  EXPECT_TRUE(serialize_storage_info(told).ends_with(R"("restartRequired":false,"inboxProblems":["磁盘已满"]})"));

  // Changed without a restart: the setting names another folder than the one in use.
  fs::path other = test_root() / "elsewhere";
  s.app.cache_directory = other.string();
  StorageInfo changed = storage_info_for(folders, s, app_dir);
  EXPECT_EQ(changed.configured_directory, other.string());
  EXPECT_EQ(changed.active_directory, fresh.default_directory);
  EXPECT_TRUE(changed.restart_required);

  // The folder in use is compared as a folder, not as text.
  auto applied = apply_cache_dir_setting(folders, other.string() + "/");
  ASSERT_TRUE(applied);
  EXPECT_FALSE(storage_info_for(folders, s, *applied).restart_required);

  // Refused at start, the application folder is in use; refused while running (its stores
  // moved to the application folder then), the refused folder is no longer named in use.
  const CacheDirRefusal refused{other.string(), "属于其他用户"};
  for (const fs::path& active : {app_dir, *applied}) {
    StorageInfo info = storage_info_for(folders, s, active, refused);
    EXPECT_EQ(info.active_directory, app_dir.string()) << active;
    EXPECT_EQ(info.cache_dir_refused, std::optional<std::string>("属于其他用户"));
    EXPECT_FALSE(info.restart_required);
  }

  // A setting that does not resolve counts as the application folder.
  s.app.cache_directory = "relative";
  EXPECT_TRUE(storage_info_for(folders, s, *applied).restart_required);
  EXPECT_FALSE(storage_info_for(folders, s, app_dir).restart_required);
}

}  // namespace
}  // namespace quillmoth
