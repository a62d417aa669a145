/*
 * Tests the log reader of the Codex desktop monitor and the session tracking fed by it. The name,
 * root and day-folder functions are called directly. The reader tests write real files into a log
 * root, run listings and passes under a hand-set clock, and look at the cursors or the delivered
 * lines. The session tests leave files out and feed single lines into one stream state, then
 * compare its records. The last test joins both halves by polling one file twice.
 */
#include "monitors/codex_work/codex_work_logs.h"

#include <gtest/gtest.h>

#include <vector>

#include "monitors/codex_work/codex_work_sessions.h"
#include "codex_work_test_fixture.h"
#include "fake/known_folders_fake.h"
#include "base/timestamps.h"

namespace quillmoth::monitors {
namespace {
using namespace testing;
using namespace std::chrono_literals;

// Fixes the local zone for a scope, since codex_work_day_folders reads it and would otherwise give
// folders that depend on the machine.
struct ZoneGuard {
  explicit ZoneGuard(const char* zone) { EXPECT_TRUE(set_local_time_zone(zone)); }
  ~ZoneGuard() { (void)set_local_time_zone(""); }
};

TEST(CodexWorkLogName, NamesOfTheAppsLogFiles) {
  auto ok = parse_codex_work_log_name("codex-desktop-main-1234-t0-7.log");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (WorkLogName{"codex-desktop-main-1234", "codex-desktop-main-1234-t0", 1234, 7}));
  auto plus = parse_codex_work_log_name("codex-desktop-renderer-+42-t3-x-+0.log");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->pid, 42u);
  EXPECT_EQ(plus->stream_key, "codex-desktop-renderer-+42");
  // One break per name: a process id that is no number, no sequence, another ending, an id one
  // past 32 bits, a sequence one past 64 bits, an empty id, a bare plus sign, a letter after the
  // sequence, a wrong prefix, invalid UTF-8, and no id at all, where "desktop" is tried as one.
  for (const char* bad : {"codex-desktop-main-x-t0-7.log", "codex-desktop-main-1234-t0.log",
                          "codex-desktop-main-1234-t0-7.txt", "codex-desktop-main-4294967296-t0-7.log",
                          "codex-desktop-main-1234-t0-18446744073709551616.log", "codex-desktop-main--t0-7.log",
                          "codex-desktop-main-+-t0-7.log", "codex-desktop-m-12-t0-7x.log", "codex-deskto-1-t0-7.log",
                          "codex-desktop-1-t0-\xff.log", "codex-desktop-t0-7.log"}) {
    EXPECT_FALSE(parse_codex_work_log_name(bad)) << bad;
  }
}

TEST(CodexWorkLogRoots, BothBasesAndTheStorePackageFolderOnce) {
  platform::FakeKnownFolders folders;
  folders.home = "/home/u";
  folders.vars["XDG_DATA_HOME"] = "/data";
  EXPECT_EQ(codex_work_log_roots(folders),
            (std::vector<fs::path>{"/data/Codex/Logs", "/data/Packages/OpenAI.Codex_2p2nqsd0c76g0/LocalCache/Local/Codex/Logs",
                                   "/home/u/AppData/Local/Codex/Logs",
                                   "/home/u/AppData/Local/Packages/OpenAI.Codex_2p2nqsd0c76g0/LocalCache/Local/Codex/Logs"}));
  folders.vars["XDG_DATA_HOME"] = "/home/u/AppData/Local/";  // the same base twice
  // Both bases now lead to the same two folders, so four entries shrink to two despite the closing
  // slash.
  EXPECT_EQ(codex_work_log_roots(folders).size(), 2u);
  folders.vars["XDG_DATA_HOME"] = "relative";  // ignored: ~/.local/share
  EXPECT_EQ(codex_work_log_roots(folders).front(), fs::path("/home/u/.local/share/Codex/Logs"));
  folders.home.reset();
  folders.vars.clear();
  EXPECT_TRUE(codex_work_log_roots(folders).empty());
}

TEST(CodexWorkLogDays, TodayAndYesterdayInUtcAndLocalTime) {
  ZoneGuard zone("Asia/Shanghai");
  // 20:00 UTC is 04:00 on the 15th in Shanghai, so local today adds a third folder and local
  // yesterday repeats the 14th.
  EXPECT_EQ(codex_work_day_folders(at("2026-12-14T20:00:00Z")),
            (std::vector<std::string>{"2026/12/14", "2026/12/13", "2026/12/15"}));
  // 01:00 UTC is 09:00 on the same date there, so the calendars agree and two folders are enough.
  EXPECT_EQ(codex_work_day_folders(at("2027-01-01T01:00:00Z")),
            (std::vector<std::string>{"2027/01/01", "2026/12/31"}));
}

struct Line {
  std::string file;
  std::string text;
  bool old;
};

// The member order matters: reader is built from logs and clock and takes its start time at that
// moment, so both must be declared before it. The tests below rely on a start of 10:00:00 UTC on
// 2026-12-14.
class CodexWorkLogReaderTest : public ::testing::Test {
 protected:
  ZoneGuard zone{"UTC"};
  ManualClock clock;
  WorkLogRoot logs;
  CodexWorkLogReader reader = open_codex_work_log_reader({logs.root()}, clock.clock());

  std::vector<Line> pass() {
    std::vector<Line> lines;
    // Lists only until a listing has run, so a file created after the first pass stays unseen
    // unless the test calls the listing itself.
    if (!reader.last_listing) list_codex_work_log_files(reader);
    read_codex_work_log_pass(reader, [&](const CodexWorkLogCursor& c, std::string_view text, bool old) {
      lines.push_back({c.path.filename().string(), std::string(text), old});
    });
    return lines;
  }
};

TEST_F(CodexWorkLogReaderTest, FirstListingReadsTailsWithinTheBudgetNewestFirst) {
  // 20 files of 2 MiB: the 8 written last start 1 MiB before their end, the rest at it.
  const std::string line(1023, 'x');
  std::string body;
  while (body.size() < 2 * 1024 * 1024) body += line + "\n";
  for (int i = 0; i < 20; ++i) {
    fs::path f = logs.file("codex-desktop-main-" + std::to_string(100 + i) + "-t0-1.log");
    WorkLogRoot::append(f, body);
    // Write times one second apart, all before the reader's start, fix the order in which the
    // budget is spent: files 12 to 19 are the newest eight and use up 8 times 1 MiB.
    WorkLogRoot::touch(f, clock.system - std::chrono::hours(1) + std::chrono::seconds(i));
  }
  list_codex_work_log_files(reader);
  ASSERT_EQ(reader.cursors.size(), 20u);
  int tails = 0;
  for (const CodexWorkLogCursor& c : reader.cursors) {
    const int i = std::stoi(c.stream_key.substr(std::string("codex-desktop-main-").size())) - 100;
    EXPECT_EQ(c.backlog_end, body.size());
    if (i >= 12) {
      ++tails;
      EXPECT_EQ(c.offset, body.size() - kWorkLogTailPerFile) << i;
      EXPECT_TRUE(c.skip_to_newline);
    } else {
      EXPECT_EQ(c.offset, body.size()) << i;
      EXPECT_FALSE(c.skip_to_newline);
    }
  }
  EXPECT_EQ(tails, 8);
  // The tails are read as old lines, the partial first line dropped: 1 MiB / 1 KiB lines.
  auto lines = pass();
  // The lines are 1,024 bytes, so the offset of 1,048,576 falls right on a line start. The skip
  // flag drops that whole line all the same, leaving 1,023 of 1,024 in each tail.
  EXPECT_EQ(lines.size(), 8u * 1023u);  // each tail starts on a dropped line
  for (const Line& l : lines) ASSERT_TRUE(l.old && l.text == line);
}

TEST_F(CodexWorkLogReaderTest, FramesLinesAndKeepsTheCursorAcrossPasses) {
  fs::path f = logs.file("codex-desktop-main-1-t0-1.log");
  // The file has to exist, empty, at the first listing: its backlog then ends at 0, and lines
  // appended later are not old by position.
  WorkLogRoot::append(f, "");
  EXPECT_TRUE(pass().empty());
  // Live lines: a partial line waits; CR LF is trimmed; invalid UTF-8 and a 70,000-byte
  // line are dropped and the next line is read normally.
  WorkLogRoot::append(f, "one\r\ntw");
  auto a = pass();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].text, "one");
  EXPECT_FALSE(a[0].old);
  // The first bytes finish "two" from the buffered "tw". 0x28 cannot follow 0xC3 in UTF-8. The
  // long line arrives in 16 KiB reads and passes the limit only in the fifth, which also holds its
  // line feed and "three".
  WorkLogRoot::append(f, "o\n\xc3\x28\n" + std::string(70'000, 'y') + "\nthree\n");
  auto b = pass();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].text, "two");
  EXPECT_EQ(b[1].text, "three");
  // A line whose first token is a time before the reader started is old.
  WorkLogRoot::append(f, "2026-12-14T09:59:59.999Z info x\n2026-12-14T10:00:00Z info y\n");
  auto c = pass();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c[0].old);
  EXPECT_FALSE(c[1].old);
  EXPECT_TRUE(pass().empty());
  // A file that shrinks is read again from its start.
  fs::resize_file(f, 0);
  // The file keeps its inode, so it is the size of 6 bytes, below the consumed offset, that sets
  // the cursor back.
  WorkLogRoot::append(f, "again\n");
  auto d = pass();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].text, "again");
}

TEST_F(CodexWorkLogReaderTest, LongLineLimitCountsTheLineFeed) {
  fs::path f = logs.file("codex-desktop-main-1-t0-1.log");
  WorkLogRoot::append(f, "");
  pass();
  // 65,535 bytes plus the line feed make 65,536 and just fit; the second line makes 65,537 and is
  // dropped.
  WorkLogRoot::append(f, std::string(kWorkLogLineLimit - 1, 'a') + "\n" + std::string(kWorkLogLineLimit, 'b') + "\n");
  auto lines = pass();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.size(), kWorkLogLineLimit - 1);
}

TEST_F(CodexWorkLogReaderTest, AStreamWithUnreadBytesHoldsBackItsLaterFiles) {
  fs::path first = logs.file("codex-desktop-main-5-t0-1.log");
  fs::path second = logs.file("codex-desktop-main-5-t0-2.log");
  fs::path other = logs.file("codex-desktop-main-6-t0-1.log");
  for (const fs::path& p : {first, second, other}) WorkLogRoot::append(p, "");
  pass();
  std::string big;
  while (big.size() < kWorkLogReadPerPoll + 100) big += std::string(99, 'z') + "\n";
  // big has grown to 2,097,300 bytes, 148 more than one poll reads, so the first pass stops inside
  // a line and defers the stream codex-desktop-main-5.
  WorkLogRoot::append(first, big);
  WorkLogRoot::append(second, "later\n");
  WorkLogRoot::append(other, "elsewhere\n");
  auto a = pass();
  bool saw_later = false, saw_other = false;
  for (const Line& l : a) {
    saw_later |= l.text == "later";
    saw_other |= l.text == "elsewhere";
  }
  EXPECT_FALSE(saw_later);
  EXPECT_TRUE(saw_other);
  auto b = pass();
  ASSERT_FALSE(b.empty());
  // The second pass reads the last 148 bytes first and then reaches the second file, so "later"
  // comes last.
  EXPECT_EQ(b.back().text, "later");
}

TEST_F(CodexWorkLogReaderTest, FollowsOnlyLogFilesOfTheWantedDays) {
  WorkLogRoot::append(logs.file("codex-desktop-main-1-t0-1.log"), "a\n");
  WorkLogRoot::append(logs.file("codex-desktop-main-1-t0-2.log", "2026/12/13"), "b\n");
  WorkLogRoot::append(logs.file("codex-desktop-main-1-t0-3.log", "2026/12/12"), "c\n");
  WorkLogRoot::append(logs.file("codex-desktop-main-1-t0.log"), "d\n");
  fs::create_directories(logs.file("codex-desktop-main-1-t0-9.log"));  // a folder
  fs::create_symlink(logs.file("codex-desktop-main-1-t0-1.log"), logs.file("codex-desktop-main-1-t0-8.log"));
  list_codex_work_log_files(reader);
  // The first two files remain. The third lies in a folder two days back, the fourth has no
  // sequence number, and the folder and the symbolic link are not regular files.
  ASSERT_EQ(reader.cursors.size(), 2u);
  // Two days later the cursors of those days are dropped at the next listing.
  clock.advance(std::chrono::hours(48));
  list_codex_work_log_files(reader);
  EXPECT_TRUE(reader.cursors.empty());
}

// --- the session state machine ---

struct Recorded {
  WorkActivityRecord record;
  bool old;
};

// Feeds lines into one stream state that lasts for the whole test. bindings maps a conversation to
// its thread and is read through the lookup callback, so a test may change it between two lines.
class CodexWorkSessionsTest : public ::testing::Test {
 protected:
  CodexWorkStreamState state;
  std::map<std::string, std::string, std::less<>> bindings;
  std::vector<WorkActivityRecord> records;

  void feed(const std::string& text) {
    std::string_view line = text;
    // The reader hands lines on without their line feed, so it is removed here as well.
    if (line.ends_with('\n')) line.remove_suffix(1);
    process_codex_work_line(
        state, line,
        [this](std::string_view k) -> std::optional<std::string> {
          auto it = bindings.find(k);
          return it == bindings.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [this](const WorkActivityRecord& r) { records.push_back(r); });
  }
};

TEST_F(CodexWorkSessionsTest, PrepareAndCancel) {
  feed(route_line("2026-12-14T10:00:00.1234Z", "prepared", kConv));
  feed(route_line("2026-12-14T10:00:00.1234Z", "prepared", kConv));  // the same line again
  feed(route_line("2026-12-14T10:00:05Z", "canceled", kConv));
  // Three lines give two records, as the repeated prepare adds nothing. The ending record keeps
  // the prepare's time beside its own, and 10:00:00.1234 is cut to .123.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (WorkActivityRecord{kConv, "2026-12-14T10:00:00.123Z", "2026-12-14T10:00:00.123Z", true, false}));
  EXPECT_EQ(records[1], (WorkActivityRecord{kConv, "2026-12-14T10:00:00.123Z", "2026-12-14T10:00:05.000Z", true, true}));
}

TEST_F(CodexWorkSessionsTest, ABoundOrRePreparedSessionIsNotEndedByACancel) {
  feed(route_line("2026-12-14T10:00:00Z", "prepared", kConv));
  feed(route_line("2026-12-14T10:00:01Z", "bound", kConv));
  feed(route_line("2026-12-14T10:00:02Z", "canceled", kConv));
  feed(route_line("2026-12-14T10:00:03Z", "prepared", kConv2));
  feed(route_line("2026-12-14T10:00:04Z", "prepared", kConv2));
  feed(route_line("2026-12-14T10:00:05Z", "canceled", kConv2));
  // A cancel after a bound line, or after a second prepare with a later time, must add no ending
  // record.
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) EXPECT_FALSE(r.end);
}

TEST_F(CodexWorkSessionsTest, MalformedAndOutOfOrderLinesChangeNothing) {
  feed(route_line("2026-12-14T10:00:00Z ", "prepared", kConv));  // trailing space in the time
  feed(route_line("not-a-time", "prepared", kConv));
  // One departure in each of the next three lines: a window id that is no number, a letter after
  // the conversation id, and the level warn instead of info.
  feed("2026-12-14T10:00:00Z info [browser-session-registry] IAB_LIFECYCLE prepared local Work session route "
       "windowId=x ownerWebContentsId=7 conversationId=local-chatgpt:" + std::string(kConv));
  feed("2026-12-14T10:00:00Z info [browser-session-registry] IAB_LIFECYCLE prepared local Work session route "
       "windowId=1 ownerWebContentsId=7 conversationId=local-chatgpt:" + std::string(kConv) + "x");
  feed("2026-12-14T10:00:00Z warn [browser-session-registry] IAB_LIFECYCLE prepared local Work session route "
       "windowId=1 ownerWebContentsId=7 conversationId=local-chatgpt:" + std::string(kConv));
  EXPECT_TRUE(records.empty());
  feed(route_line("2026-12-14T10:00:05Z", "prepared", kConv));
  feed(route_line("2026-12-14T10:00:04Z", "canceled", kConv));  // older than the last event
  EXPECT_EQ(records.size(), 1u);
}

TEST_F(CodexWorkSessionsTest, ARefetchOfTheBoundThreadEndsTheBoundSession) {
  // The binding is in capitals, while the refetch lines and the expected records use kThread; both
  // must still name the same thread.
  bindings[kConv] = std::string("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  feed(route_line("2026-12-14T10:00:00Z", "prepared", kConv));
  feed(route_line("2026-12-14T10:00:01Z", "bound", kConv));
  feed(refetch_line("2026-12-14T10:00:02Z", "started", kThread));
  feed(refetch_line("2026-12-14T10:00:03Z", "completed", kThread));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, kThread);
  EXPECT_FALSE(records[0].unbound);
  EXPECT_EQ(records[1], (WorkActivityRecord{kThread, "2026-12-14T10:00:00.000Z", "2026-12-14T10:00:03.000Z", false, true}));
  EXPECT_TRUE(state.pending.empty());
  EXPECT_TRUE(state.refetches.empty());
}

TEST_F(CodexWorkSessionsTest, RefetchesThatEndNothing) {
  bindings[kConv] = kThread;
  feed(route_line("2026-12-14T10:00:00Z", "prepared", kConv));
  feed(route_line("2026-12-14T10:00:01Z", "bound", kConv));
  // Wrong reason, wrong status, overlapping refetches, another renderer.
  feed(refetch_line("2026-12-14T10:00:02Z", "started", kThread, 7, "poll"));
  feed(refetch_line("2026-12-14T10:00:03Z", "completed", kThread, 7, "poll"));
  feed(refetch_line("2026-12-14T10:00:04Z", "started", kThread));
  feed(refetch_line("2026-12-14T10:00:05Z", "completed", kThread, 7, "explicit_update", "busy"));
  // Two starts before a completion leave open which one finished, so neither completion ends the
  // session.
  feed(refetch_line("2026-12-14T10:00:06Z", "started", kThread));
  feed(refetch_line("2026-12-14T10:00:06Z", "started", kThread));
  feed(refetch_line("2026-12-14T10:00:07Z", "completed", kThread));
  feed(refetch_line("2026-12-14T10:00:08Z", "completed", kThread));
  feed(refetch_line("2026-12-14T10:00:09Z", "started", kThread, 8));
  feed(refetch_line("2026-12-14T10:00:10Z", "completed", kThread, 8));
  EXPECT_EQ(records.size(), 1u);
  // Two sessions of the same thread on one renderer: ambiguous, nothing ends.
  feed(route_line("2026-12-14T10:00:11Z", "prepared", kConv, 2));
  feed(route_line("2026-12-14T10:00:12Z", "bound", kConv, 2));
  feed(refetch_line("2026-12-14T10:00:13Z", "started", kThread));
  feed(refetch_line("2026-12-14T10:00:14Z", "completed", kThread));
  // The second record comes from the new prepare; both sessions stay pending.
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(state.pending.size(), 2u);
}

TEST_F(CodexWorkSessionsTest, ABindingAddedLaterStillMatchesTheRefetch) {
  feed(route_line("2026-12-14T10:00:00Z", "prepared", kConv));
  feed(route_line("2026-12-14T10:00:01Z", "bound", kConv));
  bindings[kConv] = kThread;  // the app bound the conversation after the prepare
  // The session was recorded before the binding existed, so the match has to use the binding as it
  // stands when the refetch is read.
  feed(refetch_line("2026-12-14T10:00:02Z", "started", kThread));
  feed(refetch_line("2026-12-14T10:00:03Z", "completed", kThread));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].id, kConv);  // named as at the start: unbound
  EXPECT_TRUE(records[1].unbound && records[1].end);
}

TEST_F(CodexWorkLogReaderTest, PollCarriesTheStreamKeyAndTheOldFlag) {
  fs::path f = logs.file("codex-desktop-main-77-t0-1.log");
  WorkLogRoot::append(f, route_line("2026-12-14T09:00:00Z", "prepared", kConv));
  WorkStreamStates streams;
  std::vector<Recorded> out;
  auto record = [&](const WorkActivityRecord& r, const std::string& key, bool old) {
    EXPECT_EQ(key, "codex-desktop-main-77");
    out.push_back({r, old});
  };
  // This poll finds the prepare within the backlog, so it is old. The cancel is appended
  // afterwards with a time past the start and is live; streams carries the prepared session from
  // one poll to the next.
  poll_codex_work_logs(reader, streams, {}, record);
  WorkLogRoot::append(f, route_line("2026-12-14T10:00:01Z", "canceled", kConv));
  poll_codex_work_logs(reader, streams, {}, record);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].old);
  EXPECT_FALSE(out[1].old);
  EXPECT_EQ(streams.size(), 1u);
}

}  // namespace
}  // namespace quillmoth::monitors
