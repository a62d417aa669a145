// WorkBuddy transcript lines against a cursor: the text and time rules, the turn state
// machine in live and quiet mode, settling, the event of a record, and the incremental
// read of a growing, shrinking or half-written file.
#include "monitors/workbuddy/workbuddy_transcript.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/agent_log_line_limit.h"
#include "base/util/utf8.h"
#include "crafted_files.h"
#include "test_env.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Kind = WorkBuddyTurnKind;

// An hour past the clock's epoch, so it differs from a default MonotonicTime. A completion whose
// noted_at equals it must have taken the time passed in and not kept the field's default.
const MonotonicTime kTranscriptNow = MonotonicTime{} + std::chrono::hours(1);

// The time is a JSON integer here, a decimal text in activity() and an RFC 3339 text in
// assistant(), so the turn tests run through all three accepted forms. This is also the one helper
// that writes sessionId and cwd, so a cursor fed by these helpers learns its session and directory
// from user lines. The content is a json value, so a plain string and an item array both fit.
std::string user(const std::string& id, const json& content, const std::string& session = "s-1") {
  return json{{"type", "message"}, {"role", "user"}, {"id", id}, {"timestamp", 1700000000000},
              {"sessionId", session}, {"cwd", "/work/shop"}, {"content", content}}
      .dump();
}
// The offset +08:00 is there to show that such a time is kept as written and not converted to UTC.
// json::array is spelled out because nlohmann's brace lists turn into objects when each element is
// a pair that starts with a string.
std::string assistant(const std::string& id, const std::string& status, const std::string& text = "Done.") {
  return json{{"type", "message"}, {"role", "assistant"}, {"id", id}, {"timestamp", "2023-11-14T22:14:00+08:00"},
              {"status", status}, {"content", json::array({{{"type", "output_text"}, {"text", text}}})}}
      .dump();
}
// 1700000001000 is one second after the time user() writes, so a progress record can be told from
// a started one by its time: 22:13:21 against 22:13:20.
std::string activity(const std::string& id, const std::string& type = "function_call") {
  return json{{"type", type}, {"id", id}, {"timestamp", "1700000001000"}}.dump();
}

// Returns the records of this call alone, while the cursor carries the state on. A test can
// therefore split one transcript over several calls and see which line caused which record.
std::vector<WorkBuddyTurnRecord> feed(WorkBuddyCursor& cursor, const std::vector<std::string>& lines,
                                      WorkBuddyReadMode mode = WorkBuddyReadMode::live) {
  std::vector<WorkBuddyTurnRecord> records;
  for (const auto& line : lines) interpret_workbuddy_line(line, cursor, mode, kTranscriptNow, records);
  return records;
}

std::vector<Kind> kinds(const std::vector<WorkBuddyTurnRecord>& records) {
  std::vector<Kind> out;
  for (const auto& r : records) out.push_back(r.kind);
  return out;
}

TEST(WorkBuddyText, CollapseAndContent) {
  EXPECT_EQ(collapse_workbuddy_text("\n Fix   the\tbuild \u3000", 80), "Fix the build");
  // The no-break space and the line separator stand next to each other and give one space; U+0085,
  // a C1 control, gives the second.
  EXPECT_EQ(collapse_workbuddy_text("a\u00a0\u2028b\u0085c", 80), "a b c");
  // Text made of separators alone gives no value, not an empty string.
  EXPECT_FALSE(collapse_workbuddy_text(" \t\n", 80));
  EXPECT_EQ(collapse_workbuddy_text(std::string(100, 'x'), 80), std::string(80, 'x'));
  EXPECT_EQ(collapse_workbuddy_text("abc def", 4), "abc");  // the cut lands on a separator
  std::string cjk;
  for (int i = 0; i < 90; ++i) cjk += "修";
  // Each of the 90 characters takes three bytes in UTF-8. The limit counts scalar values, so 80 of
  // them (240 bytes) stay; a limit in bytes would have cut after 26.
  EXPECT_EQ(utf8::count_scalars(*collapse_workbuddy_text(cjk, 80)), 80u);

  // The last two items have the wrong shape, a number as text and a bare string. They are passed
  // over without spoiling the join of the good ones.
  json items = json::array({{{"type", "input_text"}, {"text", "a"}},
                            {{"type", "output_text"}, {"text", "x"}},
                            {{"type", "input_text"}, {"text", "b"}},
                            {{"type", "input_text"}, {"text", 3}}, "loose"});
  EXPECT_EQ(workbuddy_content_text(items, "input_text"), "a\nb");
  // The items are first joined as "a\nb"; the line feed then counts as a separator, and the prompt
  // reads "a b".
  EXPECT_EQ(workbuddy_user_query(items), "a b");
  EXPECT_EQ(workbuddy_content_text("plain", "output_text"), "plain");
  EXPECT_EQ(workbuddy_content_text(json{{"type", "output_text"}, {"text", "one"}}, "output_text"), "one");
  EXPECT_EQ(workbuddy_content_text(json{{"type", "input_text"}, {"text", "one"}}, "output_text"), "");
  EXPECT_EQ(workbuddy_content_text(7, "input_text"), "");
  EXPECT_EQ(workbuddy_output_summary(nullptr), std::nullopt);
  json long_answer = std::string(300, 'y');
  // A plain string has no item type to match, so it counts as the answer text and is cut from 300
  // to 160 characters.
  EXPECT_EQ(workbuddy_output_summary(&long_answer), std::string(160, 'y'));
}

TEST(WorkBuddyText, UserQuery) {
  // An opening tag without a closing one after it does not narrow anything: the text is then kept
  // whole, or gives none if it holds a system reminder. A complete but blank query gives none as
  // well and does not fall back to the surrounding text.
  struct Case {
    std::string text;
    std::optional<std::string> prompt;
  } cases[] = {
      {"<system-reminder>be nice</system-reminder><user_query>\nFix   the\tbuild\n</user_query>", "Fix the build"},
      {"<system-reminder>be nice</system-reminder> please", std::nullopt},
      {"<system-reminder> <user_query>no end", std::nullopt},
      {"<user_query>no end", "<user_query>no end"},
      {"</user_query> x <user_query>y", "</user_query> x <user_query>y"},
      {"<user_query>  </user_query>", std::nullopt},
      {"Just do it", "Just do it"},
  };
  for (const auto& c : cases) EXPECT_EQ(workbuddy_user_query(c.text), c.prompt) << c.text;
}

TEST(WorkBuddyText, LineTime) {
  // The type decides before the value does: 1.7e12 is a whole number but is stored as a
  // floating-point value, so it is refused. The two huge values lie outside signed 64 bits,
  // 9223372036854775808 by exactly one. INT64_MAX fits, yet has no four-digit year. Negative times
  // are valid: -1000 is one second before the epoch.
  struct Case {
    json value;
    std::optional<std::string> time;
  } cases[] = {
      {1700000000000, "2023-11-14T22:13:20.000Z"},
      {"1700000000000", "2023-11-14T22:13:20.000Z"},
      {"+1700000000000", "2023-11-14T22:13:20.000Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {"2023-11-14T22:13:20+08:00", "2023-11-14T22:13:20+08:00"},
      {"2023-11-14 22:13:20.5z", "2023-11-14 22:13:20.5z"},
      {1700000000000.5, std::nullopt},
      {1.7e12, std::nullopt},
      {json::number_unsigned_t(18446744073709551615ull), std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"yesterday", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},  // no offset
      {"12 ", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {INT64_MAX, std::nullopt},  // past year 9999
  };
  // The nullptr case in the table is a JSON null behind a valid pointer; the check after the loop
  // passes a null pointer, which stands for a line without the key.
  for (const auto& c : cases) EXPECT_EQ(workbuddy_line_time(&c.value), c.time) << c.value.dump();
  EXPECT_EQ(workbuddy_line_time(nullptr), std::nullopt);
}

TEST(WorkBuddyTurns, ATurnStartsProgressesOnceAndSettles) {
  WorkBuddyCursor c;
  // Six lines give two records. The reasoning line sends the turn's one progress and sets
  // progress_sent, which silences f1, f2 and f3. The answer is only noted as pending, and its
  // status matches in spite of the capital letter.
  auto records = feed(c, {user("u-7", "Fix the build"), activity("r1", "reasoning"), activity("f1"), activity("f2"),
                          activity("f3", "function_call_result"), assistant("a-9", "Completed")});
  ASSERT_EQ(kinds(records), (std::vector<Kind>{Kind::started, Kind::progress}));
  EXPECT_EQ(records[0], (WorkBuddyTurnRecord{"u-7", "2023-11-14T22:13:20.000Z", "u-7", "Fix the build", {}, Kind::started}));
  EXPECT_EQ(records[1], (WorkBuddyTurnRecord{"r1", "2023-11-14T22:13:21.000Z", "u-7", "Fix the build", {}, Kind::progress}));
  ASSERT_TRUE(c.pending_completion);
  EXPECT_EQ(c.pending_completion->noted_at, kTranscriptNow);
  EXPECT_EQ(c.session_id, "s-1");
  EXPECT_EQ(c.working_directory, "/work/shop");

  auto done = settle_workbuddy_completion(c);
  ASSERT_TRUE(done);
  // The settled record is put together from both halves of the cursor: line id, time and summary
  // from the pending completion, turn id and title from the open turn. Its time is that of the
  // answer, not of the settling.
  EXPECT_EQ(*done, (WorkBuddyTurnRecord{"a-9", "2023-11-14T22:14:00+08:00", "u-7", "Fix the build", "Done.",
                                        Kind::completed}));
  EXPECT_FALSE(c.open_turn || c.pending_completion);
  // Settling clears both halves, so a second call finds nothing and one turn cannot complete
  // twice.
  EXPECT_FALSE(settle_workbuddy_completion(c));

  TaskEvent started = workbuddy_task_event("s-1", c.working_directory, records[0]);
  EXPECT_EQ(started.event_id, "workbuddy-monitor:s-1:u-7:started:u-7");
  TaskEvent e = workbuddy_task_event("s-1", c.working_directory, *done);
  EXPECT_EQ(e.event_id, "workbuddy-monitor:s-1:u-7:completed:a-9");
  // The session serves as the task id too, so the turns of one session belong to one task; the
  // turn, kind and line in the event id tell their events apart.
  EXPECT_EQ(e.task_id, "s-1");
  EXPECT_EQ(e.session_id, "s-1");
  EXPECT_EQ(e.kind, TaskEventKind::completed);
  EXPECT_EQ(e.source, TaskSource::workbuddy);
  EXPECT_EQ(e.occurred_at, "2023-11-14T22:14:00+08:00");
  EXPECT_EQ(e.project_name, "shop");
  EXPECT_EQ(e.workspace_path, "/work/shop");
  EXPECT_EQ(e.title, "Fix the build");
  EXPECT_EQ(e.summary, "Done.");
  EXPECT_FALSE(e.generation_id || e.deep_link || e.parent_task_id);
}

TEST(WorkBuddyTurns, StatusWords) {
  struct Case {
    const char* status;
    std::optional<Kind> record;  // an immediate record
    bool pending;
  } cases[] = {
      {"error", Kind::failed, false},      {"FAILED", Kind::failed, false},    {"errored", Kind::failed, false},
      {"aborted", Kind::cancelled, false}, {"CANCELLED", Kind::cancelled, false}, {"canceled", Kind::cancelled, false},
      {"success", {}, true},               {"complete", {}, true},             {"completed", {}, true},
      {" completed", {}, false},           {"streaming", {}, false},           {"", {}, false},
  };
  for (const auto& c : cases) {
    WorkBuddyCursor cursor;
    // Each case starts with an open turn and a completion waiting, so the table also shows what
    // the next answer does to that completion.
    feed(cursor, {user("u", "go"), assistant("a0", "completed")});  // a completion is pending
    auto records = feed(cursor, {assistant("a", c.status, "Bad news")});
    // An unknown status such as "streaming" still drops the waiting completion, since the
    // assistant has evidently gone on. The word is matched without regard to case but is not
    // trimmed, so " completed" counts as unknown.
    EXPECT_EQ(cursor.pending_completion.has_value(), c.pending) << c.status;
    if (c.record) {
      ASSERT_EQ(records.size(), 1u) << c.status;
      EXPECT_EQ(records[0].kind, *c.record);
      EXPECT_EQ(records[0].summary, "Bad news");
      EXPECT_FALSE(cursor.open_turn);
    } else {
      EXPECT_TRUE(records.empty()) << c.status;
      // The turn stays open both for a new completion, which has yet to settle, and for an unknown
      // status.
      EXPECT_TRUE(cursor.open_turn) << c.status;
    }
  }
}

TEST(WorkBuddyTurns, WhatEndsOrKeepsAPendingCompletion) {
  WorkBuddyCursor c;
  feed(c, {user("u1", "one"), activity("f1"), assistant("a1", "completed", "first")});
  // An activity line after the answer: the turn goes on, no second progress.
  EXPECT_TRUE(feed(c, {activity("f2")}).empty());
  // Dropping the completion keeps a turn that is still working from being settled as finished.
  EXPECT_FALSE(c.pending_completion);
  // Two completed answers in a row: the second one is what settles.
  feed(c, {assistant("a2", "completed", "second"), assistant("a3", "completed", "third")});
  EXPECT_EQ(c.pending_completion->line_id, "a3");
  // A new prompt drops it and replaces the turn without a record for the old one.
  auto records = feed(c, {user("u2", "two")});
  // One record only: the replaced turn is not reported as cancelled or completed.
  ASSERT_EQ(kinds(records), std::vector<Kind>{Kind::started});
  EXPECT_FALSE(c.pending_completion);
  EXPECT_EQ(c.open_turn->turn_id, "u2");
  // The flag belongs to the turn, so u2 can send a progress of its own although u1 has sent one.
  EXPECT_FALSE(c.open_turn->progress_sent);
}

TEST(WorkBuddyTurns, LinesThatChangeNothingOrOnlyTheSession) {
  WorkBuddyCursor c;
  // Before any prompt, an answer or activity only updates session and directory.
  EXPECT_TRUE(feed(c, {json{{"type", "reasoning"}, {"id", "r"}, {"timestamp", 1}, {"sessionId", "s-0"},
                            {"cwd", "C:\\src\\app"}}.dump(),
                       assistant("a", "failed")})
                  .empty());
  EXPECT_EQ(c.session_id, "s-0");
  EXPECT_EQ(c.working_directory, "C:\\src\\app");
  EXPECT_FALSE(c.open_turn);
  // The whole cursor is compared after each ignored line. Many of those lines carry the session
  // "s-9", so a line that took over its session before being found unusable would show up here.
  WorkBuddyCursor before = c;
  const std::string ignored[] = {
      "not json",
      "[1,2]",
      json{{"type", "message"}, {"role", "user"}, {"id", "u"}, {"timestamp", 1}, {"sessionId", "s-9"},
           {"content", "<system-reminder>x"}}.dump(),
      json{{"type", "message"}, {"role", "user"}, {"id", "u"}, {"timestamp", 1}, {"sessionId", "s-9"}}.dump(),
      json{{"type", "message"}, {"role", "system"}, {"id", "u"}, {"timestamp", 1}, {"sessionId", "s-9"}}.dump(),
      json{{"type", "Message"}, {"role", "user"}, {"id", "u"}, {"timestamp", 1}, {"content", "x"}}.dump(),
      json{{"type", "function_call"}, {"id", 5}, {"timestamp", 1}, {"sessionId", "s-9"}}.dump(),
      json{{"type", "function_call"}, {"id", "f"}, {"timestamp", 1.5}, {"sessionId", "s-9"}}.dump(),
      json{{"type", "function_call"}, {"id", "f"}, {"sessionId", "s-9"}}.dump(),
      json{{"type", "tool"}, {"id", "f"}, {"timestamp", 1}, {"sessionId", "s-9"}}.dump(),
      "{\"type\":\"function_call\",\"id\":\"\xff\",\"timestamp\":1}",
  };
  for (const auto& line : ignored) {
    EXPECT_TRUE(feed(c, {line}).empty()) << line;
    EXPECT_EQ(c, before) << line;
  }
  // An empty id is an id; an empty sessionId is no session.
  feed(c, {json{{"type", "function_call"}, {"id", ""}, {"timestamp", 1}, {"sessionId", ""}}.dump()});
  EXPECT_EQ(c.session_id, "s-0");
}

TEST(WorkBuddyTurns, QuietModeLeavesTheCursorLiveModeLeaves) {
  const std::vector<std::string> lines = {user("u1", "one"), activity("r1", "reasoning"), assistant("a1", "failed"),
                                          user("u2", "two"),  activity("f1"),             assistant("a2", "completed")};
  WorkBuddyCursor live, quiet;
  // Started, progress and failed for u1, then started and progress for u2. The answer a2 is still
  // pending and gives no record until it is settled.
  EXPECT_EQ(feed(live, lines).size(), 5u);
  EXPECT_TRUE(feed(quiet, lines, WorkBuddyReadMode::quiet).empty());
  // Equality covers noted_at too, which matches because feed() passes the same time in both modes.
  EXPECT_EQ(live, quiet);
  // Since quiet mode marks the progress as sent, live reading can take over this cursor in
  // mid-turn without reporting a progress late.
  EXPECT_TRUE(quiet.open_turn->progress_sent);
}

TEST(WorkBuddyTurns, ProjectNames) {
  struct Case {
    const char* cwd;
    std::optional<std::string> name;
  } cases[] = {
      {"/work/shop", "shop"}, {"C:\\src\\app", "app"}, {"C:\\src\\app\\", "app"}, {"/work/shop/.", "shop"},
      {"mixed/a\\b", "b"},    {"C:\\", {}},             {"/", {}},                 {"/work/..", {}},
      {"C:", {}},             {"rel", "rel"},
  };
  for (const auto& c : cases) EXPECT_EQ(workbuddy_project_name(c.cwd), c.name) << c.cwd;
  TaskEvent e = workbuddy_task_event("s", std::string("C:\\"), {"l", "t", "u", "x", {}, Kind::progress});
  EXPECT_FALSE(e.project_name);
  // The path is still reported when no project name can be drawn from it.
  EXPECT_EQ(e.workspace_path, "C:\\");
  EXPECT_EQ(workbuddy_task_event("s", std::nullopt, {"l", "t", "u", "x", {}, Kind::cancelled}).event_id,
            "workbuddy-monitor:s:u:cancelled:l");
}

// Binary mode keeps line ends as given, so sizes can be compared with the cursor's offset. The
// stream closes on return, which puts the bytes in the file before the next read.
void append(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

TEST(WorkBuddyRead, CompleteLinesOnlyFromTheOffset) {
  fs::path path = quillmoth::testing::test_root() / "t.jsonl";
  WorkBuddyCursor c;
  EXPECT_TRUE(parse_workbuddy_record(path, c, WorkBuddyReadMode::live, kTranscriptNow).error);  // no file yet

  // The carriage return stays on the line handed to the interpreter, or is dropped before it;
  // either way the line is usable, and the offset counts it.
  std::string first = user("u1", "one") + "\r\n";
  std::string half = activity("f1");
  append(path, first + half.substr(0, 10));
  auto read = parse_workbuddy_record(path, c, WorkBuddyReadMode::live, kTranscriptNow);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(kinds(read.records), std::vector<Kind>{Kind::started});
  // The ten bytes of the unfinished line are not counted, so the next pass starts at that line's
  // first byte.
  EXPECT_EQ(c.offset, first.size());

  // The rest of the line arrives: it is read whole, once.
  append(path, half.substr(10) + "\n");
  read = parse_workbuddy_record(path, c, WorkBuddyReadMode::live, kTranscriptNow);
  EXPECT_EQ(kinds(read.records), std::vector<Kind>{Kind::progress});
  EXPECT_TRUE(parse_workbuddy_record(path, c, WorkBuddyReadMode::live, kTranscriptNow).records.empty());

  // A line longer than the read buffer.
  std::string long_prompt(3 * kWorkBuddyReadBuffer, 'p');
  append(path, user("u2", long_prompt) + "\n");
  read = parse_workbuddy_record(path, c, WorkBuddyReadMode::live, kTranscriptNow);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].title, std::string(80, 'p'));
  EXPECT_EQ(c.offset, fs::file_size(path));

  // Replaced by a shorter file: the cursor starts again from nothing.
  quillmoth::testing::write_file(path, user("u1", "one", "s-2") + "\n");
  read = parse_workbuddy_record(path, c, WorkBuddyReadMode::live, kTranscriptNow);
  EXPECT_EQ(kinds(read.records), std::vector<Kind>{Kind::started});
  EXPECT_EQ(c.session_id, "s-2");
  EXPECT_EQ(c.open_turn->turn_id, "u1");
  EXPECT_EQ(c.offset, fs::file_size(path));
}

// A transcript that is no regular file is refused at once in the reader's words; a line
// past the bound is gone past (the cursor moves beyond it, even unfinished) and the lines
// after it are read.
TEST(WorkBuddyRead, PipesAndGiantLinesAreReadInBoundsAtOnce) {
  using quillmoth::testing::Crafted;
  const fs::path path = quillmoth::testing::test_root() / "p" / "t.jsonl";
  const std::pair<Crafted, std::string> refused[] = {
      {Crafted::fifo, "不是普通文件（命名管道），已拒绝读取"},
      {Crafted::dev_zero_link, "不是普通文件（字符设备），已拒绝读取"},
      {Crafted::socket, "不是普通文件（套接字），已拒绝读取"},
      {Crafted::directory, "Is a directory"},
  };
  for (const auto& [kind, reason] : refused) {
    SCOPED_TRACE(std::string(quillmoth::testing::crafted_name(kind)));
    quillmoth::testing::craft_file(path, kind, 0);
    WorkBuddyCursor c;
    const auto started = std::chrono::steady_clock::now();
    auto read = parse_workbuddy_record(path, c, WorkBuddyReadMode::live, kTranscriptNow);
    // Opening a pipe that has no writer can block, and /dev/zero never ends; the time limit
    // catches a reader that opens or reads such a path before checking what it is.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(read.error, reason);
  }
  // One byte over the bound and no line feed: the reader must give the line up without waiting for
  // its end.
  quillmoth::testing::craft_file(path, Crafted::regular, 0, std::string(kMaxAgentLogLineBytes + 1, 'x'));
  WorkBuddyCursor c;
  auto read = parse_workbuddy_record(path, c, WorkBuddyReadMode::live, kTranscriptNow);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(c.offset, kMaxAgentLogLineBytes + 1);
  // The 1000 further characters and the line feed finish the giant line. They give no record and
  // do not swallow the user line behind them.
  append(path, std::string(1000, 'x') + "\n" + user("u1", "one") + "\n");
  read = parse_workbuddy_record(path, c, WorkBuddyReadMode::live, kTranscriptNow);
  EXPECT_EQ(kinds(read.records), std::vector<Kind>{Kind::started});
  EXPECT_EQ(c.offset, fs::file_size(path));
}

}  // namespace
}  // namespace quillmoth::monitors
