/*
 * Checks the Marvis reader end to end: MarvisDbFixture writes rows into a real SQLite file,
 * read_marvis_changes turns them into lifecycle events and usage records, and the tests compare
 * ids, kinds, titles and watermarks. The monitor state carries over from one pass to the next, so
 * order matters: the first successful pass on a fresh state is the bootstrap, and later ones see
 * only what was added since. The usage tests skip that path and call read_marvis_usage_rows on the
 * fixture's own connection. The last tests cover the conversion to task events, the chat links and
 * the database path.
 */
#include "monitors/marvis/marvis_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>

#include "marvis_test_fixture.h"
#include "monitors/marvis/marvis_usage.h"
#include "fake/known_folders_fake.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using agent_testing::LogRecorder;
using agent_testing::MarvisDbFixture;

// Keeps the state and the memory of skipped rows together, so repeated runs on one Pass behave
// like successive polls. Nothing is restored after a failed run: a test that goes on with the same
// Pass goes on with whatever state the failure left.
struct Pass {
  MarvisMonitorState state;
  MarvisSkippedRows skipped;
  Result<MarvisChanges> run(const fs::path& path) { return read_marvis_changes(path, state, skipped); }
};

// Flattens each event to text such as "s1 task.started", so one vector comparison checks the
// number, order, ids and kinds of the events at once.
std::vector<std::string> ids_and_kinds(const std::vector<MarvisLifecycleEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_id + " " + std::string(task_event_kind_name(e.kind)));
  return out;
}

// --- token usage rows ---

TEST(MarvisUsageRows, MakesExactRecordsAndSkipsZeroTotalsAndNonDates) {
  MarvisDbFixture m;
  // The counts follow the table's column order: input 100, output 20, thinking 5, cached 40, total
  // 165. All five differ, so two swapped columns would show up in the comparison below, which
  // lists them in another order.
  m.usage(7, "2024-05-01", "c1", "  gpt-x  ", 100, 20, 5, 40, 165, "2024-05-01T10:00:00+02:00");
  // Negative counts become 0 while the total of 10 is kept as stored, not worked out again from
  // its parts. The created_at value is left to the fixture's default.
  m.usage(8, "2024-05-01", "c1", "   ", -1, -2, -3, -4, 10);
  m.usage(9, "2024-05-01", "c1", "m", 1, 1, 0, 0, 0);             // total 0
  m.usage(10, "2024-05-01 10:00", "c1", "m", 1, 1, 0, 0, 2);      // a time part
  m.usage(11, "2024-13-01", "c1", "m", 1, 1, 0, 0, 2);            // month 13
  m.usage(12, "2024-02-30", "c1", "m", 1, 1, 0, 0, 2);            // no such day
  MarvisMonitorState state;
  MarvisSkippedRows skipped;
  auto records = read_marvis_usage_rows(m.db(), state, skipped);
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 2u);
  const UsageRecord& r = (*records)[0];
  // Built from the conversation id and the row id, here c1 and 7, so reading the same row again
  // gives the same record id.
  EXPECT_EQ(r.id, "marvis:c1:7");
  EXPECT_EQ(r.external_event_id, "marvis:c1:7");
  EXPECT_EQ(r.source, TaskSource::marvis);
  EXPECT_EQ(r.session_id, "c1");
  // The model text keeps its outer spaces; only a text that is blank throughout, as in row 8,
  // becomes no model.
  EXPECT_EQ(r.model, "  gpt-x  ");
  // 10:00 at offset +02:00 is 08:00 in UTC, written with milliseconds.
  EXPECT_EQ(r.occurred_at, "2024-05-01T08:00:00.000Z");
  EXPECT_EQ(r.local_date, "2024-05-01");
  EXPECT_EQ((std::vector<std::int64_t>{r.input_tokens, r.cached_input_tokens, r.output_tokens, r.reasoning_tokens,
                                       r.total_tokens}),
            (std::vector<std::int64_t>{100, 40, 20, 5, 165}));
  EXPECT_EQ(r.collection_method, "marvis-sqlite");
  EXPECT_EQ(r.accuracy, "exact");
  const UsageRecord& blank = (*records)[1];
  EXPECT_FALSE(blank.model.has_value());
  EXPECT_EQ((std::vector<std::int64_t>{blank.input_tokens, blank.cached_input_tokens, blank.output_tokens,
                                       blank.reasoning_tokens, blank.total_tokens}),
            (std::vector<std::int64_t>{0, 0, 0, 0, 10}));
  // Rows 9 to 12 gave no record, yet the watermark passes them, so a later read does not go over
  // them again.
  EXPECT_EQ(state.usage_watermark, 12);
}

TEST(MarvisUsageRows, ReadsOnlyNewRowsAndEverythingAgainAfterTheTableShrank) {
  MarvisDbFixture m;
  for (int id = 1; id <= 10; ++id) m.usage(id, "2024-05-01", "c", "m", 1, 1, 0, 0, 2);
  MarvisMonitorState state;
  MarvisSkippedRows skipped;
  ASSERT_EQ(read_marvis_usage_rows(m.db(), state, skipped)->size(), 10u);
  m.usage(11, "2024-05-01", "c", "m", 1, 1, 0, 0, 2);
  auto second = read_marvis_usage_rows(m.db(), state, skipped);
  ASSERT_EQ(second->size(), 1u);
  // The first read left the watermark at 10, so only row 11 is above it.
  EXPECT_EQ((*second)[0].id, "marvis:c:11");
  // After this the highest id is 2, below the watermark of 11, which is how the reader notices
  // that the table shrank. Without that check both new rows would stay unread until the ids passed
  // 11 again.
  m.exec("DELETE FROM llm_token_usage");
  m.usage(1, "2024-05-02", "c", "m", 1, 1, 0, 0, 2);
  m.usage(2, "2024-05-02", "c", "m", 1, 1, 0, 0, 2);
  EXPECT_EQ(read_marvis_usage_rows(m.db(), state, skipped)->size(), 2u);
  // The watermark moves back from 11 to 2; it follows the table and is not a maximum over time.
  EXPECT_EQ(state.usage_watermark, 2);
}

TEST(MarvisUsageRows, ARowWithAMissingValueIsSkippedAndLoggedOnceInsteadOfStallingTheRest) {
  LogRecorder logs;
  MarvisDbFixture m;
  m.usage(1, "2024-05-01", "c", nullptr, 1, 1, 0, 0, 2);                      // NULL model
  m.usage(2, "2024-05-01", "c", "m", 1, 1, 0, 0, 2, nullptr);                 // NULL created_at
  m.usage(3, "2024-05-01", "c", "m", 1, 1, 0, 0, 2);
  // SQLite keeps text that is not a number as text even in an INTEGER column, so the reader really
  // meets a value of the wrong type here.
  m.exec("INSERT INTO llm_token_usage VALUES (4, '2024-05-01', 'c', 'm', 'many', 1, 0, 0, 2, 't')");  // text count
  // Declared outside the loop on purpose: each round starts with a new state and meets the three
  // bad rows again, but this object remembers them. Six meetings therefore give three log lines.
  MarvisSkippedRows skipped;
  for (int round = 0; round < 2; ++round) {
    MarvisMonitorState state;  // a restored state reads the same rows again
    auto records = read_marvis_usage_rows(m.db(), state, skipped);
    ASSERT_TRUE(records.has_value()) << records.error();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].id, "marvis:c:3");
    // The last row is a bad one, and the watermark still reaches it, so a row that cannot be read
    // does not hold back the rows after it.
    EXPECT_EQ(state.usage_watermark, 4);
  }
  auto lines = logs.with_message("Marvis row skipped");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(LogRecorder::field(lines[0], "row"), "1");
  EXPECT_EQ(LogRecorder::field(lines[1], "row"), "2");
  EXPECT_EQ(LogRecorder::field(lines[2], "row"), "4");
  EXPECT_EQ(LogRecorder::field(lines[0], "table"), "llm_token_usage");
  EXPECT_NE(LogRecorder::field(lines[0], "error").find("Null"), std::string::npos);
}

// --- opening and the table check ---

TEST(MarvisDatabase, RequiredTablesAreCheckedInOrderAndApprovalsAreOptional) {
  {
    // These tables lack most of the columns a pass reads. Getting the message about the missing
    // table, and not an SQL error about a column, shows that the check runs before the reading.
    MarvisDbFixture m(true, "CREATE TABLE agui_events (event_id TEXT); CREATE TABLE llm_token_usage (id INTEGER);");
    Pass p;
    auto r = p.run(m.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Marvis 数据库缺少 messages 表");
    EXPECT_FALSE(p.state.bootstrapped);
  }
  MarvisDbFixture m(false);
  fs::remove_all(m.home());
  // The three required tables with no approvals table, so both passes below must take its absence
  // as an empty list of approvals.
  m.create(R"sql(
CREATE TABLE agui_events (id INTEGER PRIMARY KEY, event_id TEXT, conversation_id TEXT, response_id TEXT,
  event_type TEXT, data TEXT, timestamp TEXT, seq INTEGER);
CREATE TABLE messages (response_id TEXT, role TEXT, content TEXT, created_at TEXT, message_seq INTEGER);
CREATE TABLE llm_token_usage (id INTEGER PRIMARY KEY, usage_date TEXT, conversation_id TEXT, model_id TEXT,
  input_tokens INTEGER, output_tokens INTEGER, thinking_tokens INTEGER, cached_tokens INTEGER,
  total_tokens INTEGER, created_at TEXT);)sql");
  Pass p;
  auto first = p.run(m.path());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->events.empty());
  EXPECT_TRUE(p.state.bootstrapped);
  EXPECT_EQ(p.state.event_watermark, 0);
  // The first run bootstrapped with watermark 0 on an empty log. The log's end is not below that,
  // so this run takes the incremental path, which has to cope without the approvals table too.
  auto second = p.run(m.path());
  ASSERT_TRUE(second.has_value()) << second.error();
}

TEST(MarvisDatabase, MissingCorruptAndLockedFilesFailThePassAndNothingIsCreated) {
  // Neither the folder nor the file exists; a read-only open must fail here and leave the disk as
  // it was.
  const fs::path missing = quillmoth::testing::test_root() / "nowhere" / "data.db";
  Pass p;
  EXPECT_FALSE(p.run(missing).has_value());
  EXPECT_FALSE(fs::exists(missing));

  const fs::path corrupt = quillmoth::testing::test_root() / "corrupt.db";
  // A file without the SQLite header. SQLite checks the header when it first reads the file, so
  // such an error can come from a statement after a successful open.
  quillmoth::testing::write_file(corrupt, std::string(4096, 'x'));
  auto bad = p.run(corrupt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("not a database"), std::string::npos) << bad.error();

  // A writer holding the exclusive lock of a rollback-journal database: the read waits
  // its 750 ms and then fails.
  MarvisDbFixture m;
  // The rollback journal is needed for this case: in WAL mode a writer does not block readers, so
  // the pass would succeed. The transaction stays open on the fixture's connection until the
  // ROLLBACK at the end.
  m.exec("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; INSERT INTO messages (content) VALUES ('x');");
  auto started = std::chrono::steady_clock::now();
  auto locked = p.run(m.path());
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(locked.has_value());
  // The busy kind lets a caller tell a lock that will pass from a damaged or missing file.
  EXPECT_EQ(locked.error().kind(), ErrorKind::busy) << locked.error();
  // The lower bound leaves 50 ms of slack under the 750 ms timeout. The upper one allows for a
  // slow machine but would still catch four full waits in a row, which add up to 3000 ms.
  EXPECT_GE(waited, std::chrono::milliseconds(700));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  m.exec("ROLLBACK");
}

TEST(MarvisDatabase, AWalDatabaseIsReadWhileMarvisWritesWithoutChangingIt) {
  MarvisDbFixture m;
  // With automatic checkpoints off, a commit does not copy its pages into the main file, so the
  // usage row below can only be found by a reader that uses the write-ahead file.
  m.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  m.usage(1, "2024-05-01", "c", "m", 1, 1, 0, 0, 2);  // in the write-ahead file only
  ASSERT_TRUE(fs::exists(m.path().string() + "-wal"));
  auto size_of = [](const fs::path& p) { return fs::file_size(p); };
  // Taken after the last write and before the pass, so a difference found later comes from the
  // reader, for example from a checkpoint.
  const auto db_size = size_of(m.path());
  const auto db_time = fs::last_write_time(m.path());
  const auto wal_size = size_of(m.path().string() + "-wal");
  Pass p;
  auto r = p.run(m.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->usage.size(), 1u);
  EXPECT_EQ(size_of(m.path()), db_size);
  EXPECT_EQ(fs::last_write_time(m.path()), db_time);
  EXPECT_EQ(size_of(m.path().string() + "-wal"), wal_size);
  // WAL mode is stored in the database file itself, so asking for it again shows whether the
  // reader changed it.
  auto mode = m.db().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->text(0).value_or(""), "wal");
}

// --- the bootstrap pass ---

TEST(MarvisBootstrap, ReportsOnlyRunsStillRunningWithTheirOwnStartAndTitle) {
  MarvisDbFixture m;
  // r1: started, error, started again: running. r2: started then finished. r3: started,
  // started again, then an error after the second start: not running.
  m.event(1, "h1", "c1", "r1", "HUMAN_MESSAGE", R"({"content":"first\n  question"})", "2024-05-01T10:00:00Z", 1);
  m.event(2, "s1", "c1", "r1", "RUN_STARTED", "{}", "2024-05-01T10:00:01Z", 2);
  m.event(3, "x1", "c1", "r1", "RUN_ERROR", "{}", "2024-05-01T10:00:02Z", 3);
  m.event(4, "s1b", "c1", "r1", "RUN_STARTED", "{}", "2024-05-01T10:00:03Z", 4);
  m.event(5, "s2", "c2", "r2", "RUN_STARTED", "{}", "2024-05-01T10:00:04Z", 1);
  m.event(6, "f2", "c2", "r2", "RUN_FINISHED", "{}", "2024-05-01T10:00:05Z", 2);
  m.event(7, "s3", "c3", "r3", "RUN_STARTED", "{}", "2024-05-01T10:00:06Z", 1);
  m.event(8, "s3b", "c3", "r3", "RUN_STARTED", "{}", "2024-05-01T10:00:07Z", 2);
  m.event(9, "x3", "c3", "r3", "RUN_ERROR", "{}", "2024-05-01T10:00:08Z", 3);
  m.approval("a1", "c1", "pending", nullptr, "2024-05-01T10:00:00Z");
  Pass p;
  auto r = p.run(m.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->events.size(), 1u);
  const auto& e = r->events[0];
  // The run's latest start is reported, not its first, so the id and the time both come from row
  // 4.
  EXPECT_EQ(e.event_id, "s1b");
  EXPECT_EQ(e.task_id, "r1");
  EXPECT_EQ(e.kind, TaskEventKind::started);
  // The JSON escape is decoded to a line break, and the break with the two spaces after it is
  // folded into one space.
  EXPECT_EQ(e.title, "first question");
  EXPECT_EQ(e.occurred_at, "2024-05-01T10:00:03.000Z");
  // The watermark is the end of the log, so the ended runs r2 and r3 are not reported by a later
  // pass either.
  EXPECT_EQ(p.state.event_watermark, 9);
  EXPECT_EQ(p.state.approval_statuses.at("a1"), "pending");  // remembered, no event
  ASSERT_TRUE(p.state.running_runs.contains("r1"));
  // Still unset after the bootstrap, so the run's next progress row can give its one progress
  // event.
  EXPECT_FALSE(p.state.running_runs.at("r1").progress_sent);
}

// --- the incremental pass ---

class MarvisPoll : public ::testing::Test {
 protected:
  // Runs the bootstrap on the still empty database, so each test's own rows go through the
  // incremental pass. Without it the first next() would report only the runs still running and
  // pass over the finished ones.
  void SetUp() override {
    auto first = p.run(m.path());
    ASSERT_TRUE(first.has_value()) << first.error();
  }
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // A failed pass is recorded and gives empty changes.
  MarvisChanges next() {
    auto r = p.run(m.path());
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : MarvisChanges{};
  }
  MarvisDbFixture m;
  Pass p;
  // The last log id used. Ids must keep rising, because rows at or below the watermark are not
  // read; a test that empties the log sets this back to 0.
  std::int64_t row = 0;
  // Row 3 gets the time 2024-05-01T10:00:03Z. The row number serves as the seconds, so one test
  // can write at most 59 rows with valid times. A seq of 0 means the row number is used.
  void ev(const std::string& id, const std::string& conv, const std::string& resp, const std::string& type,
          const sqlite::Param& data = "{}", std::int64_t seq = 0) {
    ++row;
    m.event(row, id, conv, resp, type, data, "2024-05-01T10:00:" + std::string(row < 10 ? "0" : "") +
                                                 std::to_string(row) + "Z",
            seq ? seq : row);
  }
};

TEST_F(MarvisPoll, ARunGoesFromTheLatestUserMessageThroughOneProgressToItsEnd) {
  ev("h1", "c1", "r1", "HUMAN_MESSAGE", R"({"content":"old"})");
  // The later of the two user messages before the start gives the title. Its tab, line breaks and
  // outer spaces are folded and trimmed to "fix the bug".
  ev("h2", "c1", "r1", "HUMAN_MESSAGE", R"({"content":"  fix\tthe\n\n bug  "})");
  ev("s1", "c1", "r1", "RUN_STARTED");
  // Three different progress types follow the start, but only the first gives an event: the run
  // remembers that its progress was sent.
  ev("p1", "c1", "r1", "REASONING_START");
  ev("p2", "c1", "r1", "TOOL_CALL_START");
  ev("p3", "c1", "r1", "TEXT_MESSAGE_START");
  ev("p4", "c9", "r9", "TOOL_CALL_START");  // not running: nothing
  ev("o1", "c1", "r1", "STEP_STARTED");      // another type: never selected
  m.message("r1", "assistant", "\"all\\nfixed\"", "2024-05-01T10:01:00Z", 1);
  // Newer but blank, so it is passed over and the summary comes from the message before it.
  m.message("r1", "assistant", "   ", "2024-05-01T10:02:00Z", 2);
  ev("f1", "c1", "r1", "RUN_FINISHED");
  auto c = next();
  EXPECT_EQ(ids_and_kinds(c.events),
            (std::vector<std::string>{"s1 task.started", "p1 task.progress", "f1 task.completed"}));
  EXPECT_EQ(c.events[0].title, "fix the bug");
  EXPECT_EQ(c.events[0].conversation_id, "c1");
  EXPECT_EQ(c.events[2].title, "fix the bug");
  EXPECT_EQ(c.events[2].summary, "all fixed");  // the JSON string decoded, then folded
  EXPECT_FALSE(p.state.running_runs.contains("r1"));
  EXPECT_EQ(p.state.event_watermark, row);
  EXPECT_TRUE(next().events.empty());
}

TEST_F(MarvisPoll, TerminalRowsGiveTheRightKindSummaryAndTitle) {
  struct Case {
    const char* data;
    TaskEventKind kind;
    std::optional<std::string> summary;
  };
  // Cancel codes match in any letter case and in both spellings, and a cancelled run drops its
  // message. A numeric code is not a cancel code, but its message is still used. Data that is not
  // JSON still ends the run as failed, without a summary.
  const std::vector<Case> cases = {
      {R"({"code":"ABORTED","message":"x"})", TaskEventKind::cancelled, std::nullopt},
      {R"({"code":"stopped"})", TaskEventKind::cancelled, std::nullopt},
      {R"({"code":"canceled"})", TaskEventKind::cancelled, std::nullopt},
      {R"({"code":"Cancelled"})", TaskEventKind::cancelled, std::nullopt},
      {R"({"code":"E42","message":"model\noverloaded"})", TaskEventKind::failed, "model overloaded"},
      {R"({"code":42,"message":"numeric code"})", TaskEventKind::failed, "numeric code"},
      {"not json", TaskEventKind::failed, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string resp = "r" + std::to_string(i);
    ev("s" + resp, "c" + resp, resp, "RUN_STARTED");
    ev("x" + resp, "c" + resp, resp, "RUN_ERROR", cases[i].data);
  }
  auto c = next();
  ASSERT_EQ(c.events.size(), cases.size() * 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case wrote a start and then an error for a run of its own, so the end of case i is at
    // 2i + 1: case 2 is event 5.
    const auto& e = c.events[i * 2 + 1];
    EXPECT_EQ(e.kind, cases[i].kind) << cases[i].data;
    EXPECT_EQ(e.summary, cases[i].summary) << cases[i].data;
  }
  // A finish of a run not held as running: the title from its first user message, the
  // row's conversation; an object text as the last message is shown as it is.
  ev("hz", "cz", "rz", "HUMAN_MESSAGE", R"({"content":"from the log"})", 1);
  m.message("rz", "assistant", R"({"a":1})", "2024-05-01T10:01:00Z", 1);
  ev("fz", "cz", "rz", "RUN_FINISHED");
  // This run has no start, user message or assistant message, so it gets the fallback title and no
  // summary.
  ev("fy", "cy", "ry", "RUN_FINISHED");
  auto later = next();
  ASSERT_EQ(later.events.size(), 2u);
  EXPECT_EQ(later.events[0].title, "from the log");
  EXPECT_EQ(later.events[0].summary, R"({"a":1})");
  EXPECT_EQ(later.events[0].conversation_id, "cz");
  EXPECT_EQ(later.events[1].title, "Marvis 任务");
  EXPECT_FALSE(later.events[1].summary.has_value());
}

TEST_F(MarvisPoll, ApprovalsWaitAndResumeAndASecondWaitOfTheSameRequestIsItsOwnEvent) {
  ev("s1", "c1", "r1", "RUN_STARTED");
  ev("s2", "c1", "r2", "RUN_STARTED");  // the later start of the same conversation gets the events
  ASSERT_EQ(next().events.size(), 2u);
  // An approval names a conversation but no run, so the run has to be found among the running ones
  // of c1.
  m.approval("a1", "c1", "pending", nullptr, "2024-05-01T11:00:00Z");
  m.approval("a2", "c7", "pending", nullptr, "2024-05-01T11:00:01Z");  // no running run
  auto waiting = next();
  ASSERT_EQ(ids_and_kinds(waiting.events), (std::vector<std::string>{"approval:a1:pending task.waiting"}));
  EXPECT_EQ(waiting.events[0].task_id, "r2");
  EXPECT_EQ(waiting.events[0].summary, "等待你在 Marvis 中确认");
  EXPECT_EQ(waiting.events[0].occurred_at, "2024-05-01T11:00:00.000Z");
  // The status is remembered although no event was sent, so the next pass does not take a2 for a
  // new approval.
  EXPECT_EQ(p.state.approval_statuses.at("a2"), "pending");
  EXPECT_TRUE(next().events.empty());  // unchanged

  m.set_approval("a1", "approved");
  auto resumed = next();
  ASSERT_EQ(ids_and_kinds(resumed.events), (std::vector<std::string>{"approval:a1:approved task.progress"}));
  EXPECT_FALSE(resumed.events[0].summary.has_value());

  m.set_approval("a1", "pending");
  auto again = next();
  // The id approval:a1:pending was used for the first wait, so the second one gets the suffix ":2"
  // to stay distinct.
  ASSERT_EQ(ids_and_kinds(again.events), (std::vector<std::string>{"approval:a1:pending:2 task.waiting"}));

  m.set_approval("a1", "PENDING");  // only the case changed: still a wait, a new status text
  // Waits are counted for each exact status text: this is the third wait of a1 but the first with
  // "PENDING", so it has no suffix.
  EXPECT_EQ(ids_and_kinds(next().events), (std::vector<std::string>{"approval:a1:PENDING task.waiting"}));
  m.set_approval("a2", "denied");  // its conversation has no running run
  EXPECT_TRUE(next().events.empty());
  EXPECT_EQ(p.state.approval_statuses.at("a2"), "denied");
}

TEST_F(MarvisPoll, ARowWithANullValueIsSkippedOnceAndTheRowsAfterItStillCount) {
  LogRecorder logs;
  ev("s1", "c1", "r1", "RUN_STARTED");
  ev("h1", "c1", "r1", "HUMAN_MESSAGE", nullptr);
  ev("f1", "c1", "r1", "RUN_FINISHED");
  auto c = next();
  // The unreadable user message costs only its own row; the finish after it is still reported.
  EXPECT_EQ(ids_and_kinds(c.events), (std::vector<std::string>{"s1 task.started", "f1 task.completed"}));
  p.state.event_watermark = 0;  // as after a restored state: the row is met again
  p.state.running_runs.clear();
  (void)next();
  auto lines = logs.with_message("Marvis row skipped");
  // Row 2 was read twice, but p.skipped was not rewound with the state, so it is logged once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogRecorder::field(lines[0], "table"), "agui_events");
  EXPECT_EQ(LogRecorder::field(lines[0], "row"), "2");
}

TEST_F(MarvisPoll, ALogReplacedByAShorterOneStartsOverWithABootstrap) {
  for (int i = 0; i < 5; ++i) ev("h" + std::to_string(i), "c", "rx", "HUMAN_MESSAGE", R"({"content":"t"})");
  m.usage(1, "2024-05-01", "c", "m", 1, 1, 0, 0, 2);
  ASSERT_EQ(next().usage.size(), 1u);
  // A leftover planted in the state to show that starting over clears the old state and does not
  // merge into it.
  p.state.pending_titles["zz"] = "stale";
  m.exec("DELETE FROM agui_events");
  // The new log starts again at id 1. Its end is then below the watermark of 5, which sets off the
  // reset and the bootstrap.
  row = 0;
  ev("s1", "c1", "r1", "RUN_STARTED");
  auto c = next();
  EXPECT_EQ(ids_and_kinds(c.events), (std::vector<std::string>{"s1 task.started"}));
  EXPECT_EQ(c.usage.size(), 1u);  // the usage history is read again
  EXPECT_FALSE(p.state.pending_titles.contains("zz"));
  EXPECT_EQ(p.state.event_watermark, 1);
}

// --- conversion and links ---

TEST(MarvisLinks, ChatLinksOnlyForSafeConversationIds) {
  // Written out and not taken from kMarvisChatLinkPrefix, so an accidental change of the constant
  // makes the test fail.
  const std::string prefix = "marvis://client/gotoRoute?feature=quillmoth&url=%2Fchat%2F";
  EXPECT_EQ(marvis_chat_link("conv-1.a_B"), prefix + "conv-1.a_B");
  EXPECT_EQ(marvis_chat_link(std::string(256, 'a')), prefix + std::string(256, 'a'));
  // The id goes into the link without escaping, so characters such as "/" and "?" must be refused.
  // Lengths 0 and 257 lie just outside the allowed range, and "ä" is not ASCII.
  for (std::string bad : {std::string(), std::string(257, 'a'), std::string("a b"), std::string("a/b"),
                          std::string("ä"), std::string("a?x=1")}) {
    EXPECT_FALSE(marvis_chat_link(bad).has_value()) << bad;
  }
}

TEST(MarvisLinks, TaskEventsCarryThePrefixAndTheLinkAndTheDeepLinkIsLookedUp) {
  // The members are filled by position, and several neighbours are strings, so reordering the
  // struct could compile and still swap values here.
  MarvisLifecycleEvent e{"approval:a1:pending", "r1", "c1", "T", "2024-05-01T10:00:00.000Z",
                         std::string(kMarvisApprovalWaitSummary), TaskEventKind::waiting};
  TaskEvent t = to_marvis_task_event(e);
  EXPECT_EQ(t.event_id, "marvis-monitor:approval:a1:pending");
  EXPECT_EQ(t.task_id, "r1");
  EXPECT_EQ(t.source, TaskSource::marvis);
  EXPECT_EQ(t.session_id, "c1");
  EXPECT_EQ(t.title, "T");
  EXPECT_EQ(t.deep_link, "marvis://client/gotoRoute?feature=quillmoth&url=%2Fchat%2Fc1");
  EXPECT_FALSE(t.generation_id || t.parent_task_id || t.project_name || t.workspace_path);
  // An id that cannot go into a link costs only the link; the task event is still made.
  e.conversation_id = "has space";
  EXPECT_FALSE(to_marvis_task_event(e).deep_link.has_value());

  MarvisDbFixture m;
  // The two starts of r1 lie in different conversations and share the same time text, so the time
  // cannot decide between them; the later row does.
  m.event(1, "s1", "old", "r1", "RUN_STARTED", "{}", "t", 1);
  m.event(2, "s2", "new", "r1", "RUN_STARTED", "{}", "t", 2);
  platform::FakeKnownFolders folders;
  folders.vars["MARVIS_HOME"] = m.home().string();
  EXPECT_EQ(marvis_deep_link(folders, "r1"), "marvis://client/gotoRoute?feature=quillmoth&url=%2Fchat%2Fnew");
  EXPECT_FALSE(marvis_deep_link(folders, "unknown").has_value());
  EXPECT_FALSE(marvis_deep_link(folders, "").has_value());
  EXPECT_FALSE(marvis_deep_link(folders, std::string(257, 'r')).has_value());
  // Points to a folder that does not exist: a database that cannot be opened gives no link, not an
  // error.
  folders.vars["MARVIS_HOME"] = (quillmoth::testing::test_root() / "none").string();
  EXPECT_FALSE(marvis_deep_link(folders, "r1").has_value());
}

TEST(MarvisPaths, TheDatabaseFileFollowsMarvisHomeElseTheProfile) {
  platform::FakeKnownFolders folders;
  EXPECT_FALSE(marvis_home_dir(folders).has_value());
  folders.home = "/home/u";
  // The result is the path of the database file itself, with data.db at its end, not just the
  // folder.
  EXPECT_EQ(marvis_home_dir(folders), fs::path("/home/u/.marvis/database/data.db"));
  // The variable wins over the profile folder, and its trailing space is kept because the value is
  // not trimmed.
  folders.vars["MARVIS_HOME"] = "/opt/m ";
  EXPECT_EQ(marvis_home_dir(folders), fs::path("/opt/m /database/data.db"));
}

}  // namespace
}  // namespace quillmoth::monitors
