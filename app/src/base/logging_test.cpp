/*
 * Installs the file logger on a folder under the test root, logs through the ordinary log calls
 * and reads the day's file back. A background thread does the writing, so the tests flush before
 * they read. The clocks they hand in settle both the time stamps and the file name. A process
 * holds one file logger at a time, so a guard must be gone before the next test or table row
 * installs another.
 */
#include "base/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <date/date.h>

#include <atomic>
#include <functional>
#include <thread>

#include "test_env.h"
#include "base/util/log.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::test_root;

// A whole hour in UTC, whatever the machine's time zone: at(2025, 1, 31, 10) is logged as
// 2025-01-31T10:00:00.000Z.
system_clock::time_point at(int y, unsigned m, unsigned d, int h) {
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}} + hours{h};
}

TEST(Logging, DefaultFilterWritesInfoAndAboveWithFields) {
  ::unsetenv(kLogFilterVariable);
  fs::path dir = test_root() / "logs";
  auto t = at(2025, 1, 31, 10);
  auto guard = init_logging_in(dir, [t] { return t; });
  ASSERT_TRUE(guard) << guard.error();
  log::debug("test", "hidden line");
  log::info("test", "shown line", {{"source", "codex"}});
  // Line breaks in the message and in a field value must come out as the visible characters \n and
  // \r, so that one record stays one line and cannot pass for two.
  log::warn("test", "warned\nforged", {{"error", "a\r\nb"}});
  (*guard)->flush();
  std::string text = read_file(dir / "quillmoth.log.2025-01-31");
  EXPECT_EQ(text,
            "2025-01-31T10:00:00.000Z INFO test: shown line source=codex\n"
            "2025-01-31T10:00:00.000Z WARN test: warned\\nforged error=a\\r\\nb\n");
}

TEST(Logging, FilterVariableAndInvalidFallback) {
  // The log calls below use the target "test", so "warn,test=debug" shows both lines although its
  // general level is warn. "bogus!" does not parse and leaves the default: info shown, debug
  // hidden.
  struct Case {
    const char* filter;
    bool debug_shown;
    bool info_shown;
  } cases[] = {{"debug", true, true}, {"warn", false, false}, {"warn,test=debug", true, true},
               {"bogus!", false, true}, {"", false, true}};
  for (const auto& c : cases) {
    ::setenv(kLogFilterVariable, c.filter, 1);
    // A folder for each filter: the rows share one day and logs are appended to, so lines of an
    // earlier row would otherwise be found again.
    fs::path dir = test_root() / "logs" / (std::string("f") + c.filter);
    auto guard = init_logging_in(dir, [] { return system_clock::time_point(date::sys_days{date::year{2025} / 1 / 1}); });
    ASSERT_TRUE(guard);
    log::debug("test", "d");
    log::info("test", "i");
    (*guard)->flush();
    std::string text = read_file(dir / "quillmoth.log.2025-01-01");
    EXPECT_EQ(text.find("DEBUG") != std::string::npos, c.debug_shown) << c.filter;
    EXPECT_EQ(text.find("INFO") != std::string::npos, c.info_shown) << c.filter;
  }
  ::unsetenv(kLogFilterVariable);
}

TEST(Logging, NewUtcDayStartsNewFileAndKeepsOldOnes) {
  fs::path dir = test_root() / "logs";
  std::atomic<int64_t> now_ms{duration_cast<milliseconds>(at(2025, 1, 31, 23).time_since_epoch()).count()};
  // The clock reads now_ms at each log call, so changing it moves the logger to another day
  // without waiting.
  auto guard = init_logging_in(dir, [&] { return system_clock::time_point(milliseconds(now_ms.load())); });
  ASSERT_TRUE(guard);
  log::info("test", "before midnight");
  (*guard)->flush();
  // One hour on, from 23:00 to 00:00, changes the file name from 2025-01-31 to 2025-02-01; the
  // writer sees the new name and switches files.
  now_ms = duration_cast<milliseconds>(at(2025, 2, 1, 0).time_since_epoch()).count();
  log::info("test", "after midnight");
  (*guard)->flush();
  EXPECT_NE(read_file(dir / "quillmoth.log.2025-01-31").find("before midnight"), std::string::npos);
  EXPECT_NE(read_file(dir / "quillmoth.log.2025-02-01").find("after midnight"), std::string::npos);
}

// The log folder removed ("rm -rf" of the cache folder) or the day's file moved away while
// the app runs: the next lines go to a file at the path again, not into the lost one.
TEST(Logging, ALogFileRemovedOrMovedAwayIsOpenedAgainAtItsPath) {
  fs::path dir = test_root() / "logs";
  const auto now = at(2025, 3, 1, 12);
  auto guard = init_logging_in(dir, [&] { return now; });
  ASSERT_TRUE(guard);
  const fs::path file = dir / "quillmoth.log.2025-03-01";
  log::info("test", "first line");
  (*guard)->flush();
  // A line soon after still goes to the open file: the removal may still be under way.
  auto after_settling = [&](const char* text) {
    // The writer looks for a missing file only when it has lines to write, so this line starts the
    // settling time and the next one, sent after it has passed, causes the reopening.
    log::info("test", "noticed gone");
    (*guard)->flush();
    std::this_thread::sleep_for(kLogReopenAfterGone + milliseconds(100));
    log::info("test", text);
    (*guard)->flush();
  };
  fs::remove_all(dir);
  after_settling("after the folder went");
  EXPECT_NE(read_file(file).find("after the folder went"), std::string::npos);
  // Unlike the removal above, a rename leaves the open file with a link; the writer notices it
  // because nothing stands at the old path.
  fs::rename(file, dir / "moved-away");
  after_settling("after the move");
  EXPECT_NE(read_file(file).find("after the move"), std::string::npos);
  EXPECT_EQ(read_file(dir / "moved-away").find("after the move"), std::string::npos);
}

// Names planted at the day's log name (a link to a file of the user, a second name of
// that file) are replaced, never appended through; an old world-readable log is made
// owner-only; new logs and their folder are private whatever the umask.
TEST(Logging, PlantedNamesAreReplacedAndLogsArePrivate) {
  const auto day = at(2025, 3, 1, 8);
  const fs::path victim = test_root() / "victim";
  testing::write_file(victim, "secret\n");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  // Each row plants something at the day's file name before the logger starts and gives the reason
  // expected on standard error.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* said;  // on standard error; empty when nothing is said
  } cases[] = {
      {"symlink", [&](const fs::path& p) { fs::create_symlink(victim, p); }, "a symbolic link"},
      {"dangling", [&](const fs::path& p) { fs::create_symlink(test_root() / "nowhere", p); }, "a symbolic link"},
      {"hardlink", [&](const fs::path& p) { fs::create_hard_link(victim, p); }, "a file with other names"},
      {"fifo", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a plain file"},
      {"old-0644", [&](const fs::path& p) {
         // The file of the day before is never opened for writing, so its mode can change only
         // through the pass over old logs at install.
         for (const fs::path& old : {p, p.parent_path() / "quillmoth.log.2025-02-28"}) {
           testing::write_file(old, "old line\n");
           fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
         }
       }, ""},
  };
  for (const auto& c : cases) {
    const fs::path dir = test_root() / "planted" / c.name;
    fs::create_directories(dir);
    const fs::path file = dir / log_file_name(day);
    c.plant(file);
    // With a umask of 0 the system takes no permission bits away, so the private modes checked
    // below must come from the logger itself.
    const mode_t old_mask = ::umask(0);
    ::testing::internal::CaptureStderr();
    {
      auto guard = init_logging_in(dir, [day] { return day; });
      ASSERT_TRUE(guard) << c.name;
      log::info("test", "after planting");
      (*guard)->flush();
    }
    // Read after the inner scope has destroyed the guard and joined the writer, so its messages
    // are complete.
    const std::string said = ::testing::internal::GetCapturedStderr();
    ::umask(old_mask);
    // Appending through the symbolic or the hard link would have added the log line to this file.
    EXPECT_EQ(read_file(victim), "secret\n") << c.name;
    EXPECT_FALSE(fs::is_symlink(file)) << c.name;
    ASSERT_TRUE(fs::is_regular_file(file)) << c.name;
    EXPECT_EQ(fs::hard_link_count(file), 1u) << c.name;
    EXPECT_NE(read_file(file).find("after planting"), std::string::npos) << c.name;
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << c.name;
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << c.name;
    if (fs::exists(dir / "quillmoth.log.2025-02-28")) {
      EXPECT_EQ(fs::status(dir / "quillmoth.log.2025-02-28").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    if (*c.said) { EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said; }
    else EXPECT_EQ(said, "") << c.name;
  }
  fs::remove(victim);
}

TEST(Logging, SecondInstallAndUnwritableFolderFail) {
  auto first = init_logging_in(test_root() / "logs");
  ASSERT_TRUE(first);
  // A different folder makes no difference: the limit of one logger holds for the process.
  auto second = init_logging_in(test_root() / "logs2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Unable to install global subscriber");
  // Destroying the guard clears the installed mark, so the last attempt fails because of its
  // folder alone.
  first->reset();
  // A plain file as the parent makes it impossible to create the folder, without relying on
  // permission bits, which would not stop a test run as root.
  testing::write_file(test_root() / "plainfile", "x");
  auto bad = init_logging_in(test_root() / "plainfile" / "logs");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "initializing rolling file appender failed");
}

}  // namespace
}  // namespace quillmoth
