/*
 * Checks the reading side of the Codex monitor against real files in a throwaway Codex home:
 * rollout lines become events, file names and first lines or database rows become threads, and the
 * two together become task events. The reading tests append to a rollout, call
 * read_codex_rollout_lines with one RolloutCursor, append again and read again, so what they check
 * is mostly the state the cursor carries between calls: offset, current turn and the mark of an
 * undecodable line. The remaining tests take the pure helpers through tables of cases, then the
 * thread query and the order in which resolve_rollout_thread tries its sources.
 */
#include "monitors/codex/codex_rollout.h"

#include <gtest/gtest.h>

#include "base/agent_log_line_limit.h"
#include "monitors/codex/codex_monitor.h"
#include "codex_test_fixture.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using testing::CodexHomeFixture;
using testing::event_line;
using testing::message_line;
using testing::session_meta_line;
using testing::tool_output_line;
using K = RolloutEventKind;

// Pieces of 8, 4, 4, 4 and 12 characters, 36 with the dashes: the length
// rollout_session_id_from_name asks for. resolve_rollout_thread takes the id from the file name,
// so an id of another length would never resolve.
constexpr const char* kId = "5973b6c0-94b8-487b-a530-2aeb6098ae0e";

// Builds an expected event. RolloutEvent compares member by member, so a test that matches one
// checks timestamp, turn and kind together; a turn of nullopt expects that no id was known.
RolloutEvent ev(const char* ts, std::optional<std::string> turn, K kind) { return RolloutEvent{ts, std::move(turn), kind}; }

TEST(CodexRollout, ReadsOnlyCompleteLinesAndCarriesTheTurn) {
  CodexHomeFixture home;
  fs::path file = home.rollout_path(kId);
  // Written in two parts, its first 20 bytes now and the rest after the first reads, to stand for
  // a line caught while it is being written.
  std::string partial = event_line("2026-05-07T10:00:03.000Z", "task_complete");
  home.append(file, session_meta_line(kId, "/work/app") + event_line("2026-05-07T10:00:01.000Z", "task_started", "t1") +
                        message_line("2026-05-07T10:00:01.500Z", "thinking") + tool_output_line("2026-05-07T10:00:02.000Z") +
                        partial.substr(0, 20));
  RolloutCursor cursor;
  RolloutRead read = read_codex_rollout_lines(file, cursor);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.events, (std::vector<RolloutEvent>{ev("2026-05-07T10:00:01.000Z", "t1", K::started),
                                                    ev("2026-05-07T10:00:02.000Z", "t1", K::progress)}));
  // The 20 bytes were read into the buffer, but the offset moves only with finished lines, so it
  // stays at the start of the cut line and the next read begins there again.
  EXPECT_EQ(cursor.offset, fs::file_size(file) - 20);
  EXPECT_EQ(cursor.current_turn, "t1");

  // Nothing new: nothing read, the unfinished line waits.
  EXPECT_TRUE(read_codex_rollout_lines(file, cursor).events.empty());

  // The rest of the line arrives; a tool output after the completion belongs to no turn.
  home.append(file, partial.substr(20) + tool_output_line("2026-05-07T10:00:04.000Z"));
  read = read_codex_rollout_lines(file, cursor);
  // The completion has no turn id of its own; t1 comes from the cursor, which kept it from the
  // earlier call. Taking the completion then clears the turn, so the tool output after it is
  // dropped.
  EXPECT_EQ(read.events, (std::vector<RolloutEvent>{ev("2026-05-07T10:00:03.000Z", "t1", K::completed)}));
  EXPECT_EQ(cursor.offset, fs::file_size(file));
  EXPECT_FALSE(cursor.current_turn);
}

TEST(CodexRollout, SkipsLinesOfNoKnownClass) {
  CodexHomeFixture home;
  fs::path file = home.rollout_path(kId);
  // Each of these is read past and yields nothing; the last start opens no turn for the
  // tool output because it is not JSON of the right shape.
  const std::vector<std::string> skipped = {
      "not json task_started\n",
      "[\"task_started\"]\n",
      "\"task_started\"\n",
      "42\n",
      R"({"timestamp":5,"type":"event_msg","payload":{"type":"task_started"}})" "\n",
      R"({"timestamp":"t","type":["event_msg"],"payload":{"type":"task_started"}})" "\n",
      R"({"timestamp":"t","type":"event_msg","payload":"task_started"})" "\n",
      R"({"timestamp":"t","type":"event_msg","payload":{"type":1,"turn_aborted":true}})" "\n",
      R"({"timestamp":"t","type":"response_item","payload":{"type":"task_started"}})" "\n",
      R"({"timestamp":"t","type":"event_msg","payload":{"type":"token_count"}})" "\n",
      tool_output_line("2026-05-07T10:00:00.000Z", "t0"),  // no current turn
      "\n",
  };
  // The lines fail at different steps. "42" and the token_count line hold none of the searched
  // words and are never parsed; "not json task_started" passes that filter and fails to parse;
  // others parse but have a member of the wrong type, or a payload type that does not go with the
  // outer type.
  std::string all;
  for (const auto& line : skipped) all += line;
  home.append(file, all);
  RolloutCursor cursor;
  RolloutRead read = read_codex_rollout_lines(file, cursor);
  EXPECT_FALSE(read.error);
  EXPECT_TRUE(read.events.empty());
  // Lines without an event still move the offset; otherwise each later read would go through them
  // again.
  EXPECT_EQ(cursor.offset, all.size());

  // An escaped type still counts: "task\u005fstarted" is "task_started".
  home.append(file, R"({"timestamp":"e","type":"event_msg","payload":{"type":"task\u005fstarted"}})" "\n");
  read = read_codex_rollout_lines(file, cursor);
  // The raw bytes do not contain "task_started", so it is the search for a backslash followed by
  // "u" that lets the line reach the parser, which decodes the escape. With no turn_id and no
  // current turn, the event has no turn.
  EXPECT_EQ(read.events, (std::vector<RolloutEvent>{ev("e", std::nullopt, K::started)}));
}

TEST(CodexRollout, TurnsWithoutIdsAndAborts) {
  CodexHomeFixture home;
  fs::path file = home.rollout_path(kId);
  home.append(file, event_line("a", "task_started") + event_line("b", "task_complete") +
                        event_line("c", "task_started", "t2") + tool_output_line("d", "other") +
                        event_line("e", "turn_aborted"));
  RolloutCursor cursor;
  RolloutRead read = read_codex_rollout_lines(file, cursor);
  // An event's own turn_id wins over the cursor's, but only a start changes the current turn. So
  // "d" is reported under "other", while the abort at "e", which names no turn, still ends t2.
  EXPECT_EQ(read.events, (std::vector<RolloutEvent>{ev("a", std::nullopt, K::started), ev("b", std::nullopt, K::completed),
                                                    ev("c", "t2", K::started), ev("d", "other", K::progress),
                                                    ev("e", "t2", K::cancelled)}));
  CodexThread thread{kId, file, std::nullopt, std::nullopt};
  // The id always has a turn part: "unknown-turn" fills it when the event has none.
  EXPECT_EQ(codex_monitor_task_event(thread, read.events[0]).event_id,
            std::string("codex-monitor:") + kId + ":unknown-turn:started:a");
  EXPECT_EQ(codex_monitor_task_event(thread, read.events[4]).event_id,
            std::string("codex-monitor:") + kId + ":t2:cancelled:e");
}

TEST(CodexRollout, AShrunkFileIsReadAgainFromItsStartUnderTheSameThread) {
  CodexHomeFixture home;
  fs::path file = home.rollout_path(kId);
  home.append(file, event_line("a", "task_started", "t1") + tool_output_line("b") + event_line("c", "task_complete") +
                        event_line("d", "task_started", "t2"));
  RolloutCursor cursor;
  cursor.thread = CodexThread{kId, file, "Fix the build", "/work/app"};
  auto first = read_codex_rollout_lines(file, cursor).events;
  // The read only returns events and never fills pending itself, so the test does it by hand to
  // see the restart clear it.
  cursor.pending = first;
  ASSERT_EQ(cursor.current_turn, "t2");

  fs::remove(file);
  // One line now stands where four were, so the file is smaller than the cursor's offset, and that
  // is the condition for starting over from 0.
  home.append(file, event_line("a", "task_started", "t1"));
  auto again = read_codex_rollout_lines(file, cursor);
  EXPECT_EQ(again.events, (std::vector<RolloutEvent>{first[0]}));
  EXPECT_TRUE(cursor.pending.empty());
  EXPECT_EQ(cursor.current_turn, "t1");
  ASSERT_TRUE(cursor.thread);
  EXPECT_EQ(cursor.thread->title, "Fix the build");
  // The id is made of thread, turn, kind and timestamp, and nothing in it depends on the offset or
  // on which read found the line. The same line read twice therefore gives the same id, which is
  // what lets a replay be ignored.
  EXPECT_EQ(codex_monitor_task_event(*cursor.thread, again.events[0]).event_id,
            codex_monitor_task_event(*cursor.thread, first[0]).event_id);
}

TEST(CodexRollout, ALineThatIsNotUtf8StopsTheReadAtItThenIsGonePast) {
  CodexHomeFixture home;
  fs::path file = home.rollout_path(kId);
  const std::string good = event_line("a", "task_started", "t1");
  // The bytes FF and FE occur nowhere in valid UTF-8, so the middle line can never decode. The
  // good lines around it show what each of the two reads delivers.
  home.append(file, good + "{\"timestamp\":\"b\",\"x\":\"\xff\xfe\"}\n" + event_line("c", "task_complete"));
  RolloutCursor cursor;
  RolloutRead read = read_codex_rollout_lines(file, cursor);
  EXPECT_EQ(read.events, (std::vector<RolloutEvent>{ev("a", "t1", K::started)}));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(*read.error, "stream did not contain valid UTF-8");
  // The error does not discard what came before it: the start is returned and counted in the
  // offset, which now marks the first byte of the bad line. The cursor remembers that position, so
  // a second failure there is recognised.
  EXPECT_EQ(cursor.offset, good.size());
  EXPECT_EQ(cursor.current_turn, "t1");

  // The next read starts at that line again; a finished line never decodes, so it is
  // gone past this time and the rest of the file is read.
  read = read_codex_rollout_lines(file, cursor);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.skipped_lines, 1);
  EXPECT_EQ(read.events, (std::vector<RolloutEvent>{ev("c", "t1", K::completed)}));
  EXPECT_EQ(cursor.offset, fs::file_size(file));

  // An unfinished last line that ends inside a character is simply not read yet.
  const std::string accented = event_line("d", "task_started", "t\xc3\xa9");
  // Cuts between C3 and A9, the two bytes of one character. Validity is checked on finished lines
  // only, so the half character raises no error and does not count as a first failure.
  std::size_t cut = accented.find("\xc3") + 1;
  home.append(file, accented.substr(0, cut));
  read = read_codex_rollout_lines(file, cursor);
  EXPECT_FALSE(read.error);
  EXPECT_TRUE(read.events.empty());
  home.append(file, accented.substr(cut));
  read = read_codex_rollout_lines(file, cursor);
  EXPECT_EQ(read.events, (std::vector<RolloutEvent>{ev("d", "t\xc3\xa9", K::started)}));
}

TEST(CodexRollout, ATenMegabyteLineIsTakenWholeOrNotAtAll) {
  CodexHomeFixture home;
  fs::path file = home.rollout_path(kId);
  nlohmann::json big = {{"timestamp", "b"},
                        {"type", "response_item"},
                        {"payload", {{"type", "custom_tool_call_output"}, {"output", std::string(10 << 20, 'x')}}}};
  std::string line = big.dump() + "\n";
  // The first 6 MiB of a line a little over 10 MiB. The read gathers them and drops them at the
  // end of the file without moving the offset, so the next read takes the line again from its
  // first byte. This holds only while kMaxAgentLogLineBytes is above the length of the whole line.
  home.append(file, event_line("a", "task_started", "t1") + line.substr(0, 6 << 20));
  RolloutCursor cursor;
  RolloutRead read = read_codex_rollout_lines(file, cursor);
  EXPECT_EQ(read.events.size(), 1u);
  const auto after_start = cursor.offset;
  home.append(file, line.substr(6 << 20) + event_line("c", "task_complete"));
  read = read_codex_rollout_lines(file, cursor);
  EXPECT_EQ(read.events, (std::vector<RolloutEvent>{ev("b", "t1", K::progress), ev("c", "t1", K::completed)}));
  EXPECT_EQ(cursor.offset, after_start + line.size() + event_line("c", "task_complete").size());
}

// A line past the bound, unfinished and still growing, is skipped once: the offset goes
// past what is there, later appends to it are skipped without reading it again, and the
// line after it is read. A finished one is gone past in one read.
TEST(CodexRollout, ALinePastTheBoundIsSkippedOnceAndNeverGathered) {
  CodexHomeFixture home;
  fs::path file = home.rollout_path(kId);
  // One byte over is the smallest length that is skipped, since the check is for more than the
  // bound. There is no line feed yet, so the line is given up while still unfinished.
  home.append(file, event_line("a", "task_started", "t1") + std::string(kMaxAgentLogLineBytes + 1, 'x'));
  RolloutCursor cursor;
  RolloutRead read = read_codex_rollout_lines(file, cursor);
  EXPECT_EQ(read.events, (std::vector<RolloutEvent>{ev("a", "t1", K::started)}));
  EXPECT_EQ(read.long_lines, 1);
  // Unlike a short unfinished line, this one moves the offset, which now lies in the middle of a
  // line. The next read has to notice that and start out skipping, or it would take the tail for a
  // new line.
  EXPECT_EQ(cursor.offset, fs::file_size(file));
  for (int i = 0; i < 3; ++i) {
    home.append(file, std::string(10, 'y'));
    read = read_codex_rollout_lines(file, cursor);
    EXPECT_TRUE(read.events.empty());
    // A long line is counted when it is given up, not each time more of it is skipped.
    EXPECT_EQ(read.long_lines, 0);
    EXPECT_EQ(cursor.offset, fs::file_size(file));
  }
  // The first line feed ends the skipping, and the line behind it is read as usual. The turn t1
  // has survived the skipped line, so the completion still gets it.
  home.append(file, "\"}}\n" + event_line("c", "task_complete"));
  read = read_codex_rollout_lines(file, cursor);
  EXPECT_EQ(read.events, (std::vector<RolloutEvent>{ev("c", "t1", K::completed)}));

  // Finished in one piece.
  home.append(file, std::string(kMaxAgentLogLineBytes + 1, 'z') + "\n" + event_line("d", "task_started", "t2"));
  // Whether the length is noticed before the line feed is reached or only with it depends on where
  // the 8 KiB reads fall. Both ways count the line once and leave the offset behind its line feed.
  read = read_codex_rollout_lines(file, cursor);
  EXPECT_EQ(read.events, (std::vector<RolloutEvent>{ev("d", "t2", K::started)}));
  EXPECT_EQ(read.long_lines, 1);
  EXPECT_EQ(cursor.offset, fs::file_size(file));
}

TEST(CodexRollout, AMissingFileIsAnErrorAndLeavesTheCursor) {
  RolloutCursor cursor;
  // Any value other than 0 would do: it shows that a failed open returns before the cursor is
  // reset or moved.
  cursor.offset = 7;
  RolloutRead read = read_codex_rollout_lines(quillmoth::testing::test_root() / "nope.jsonl", cursor);
  ASSERT_TRUE(read.error);
  EXPECT_NE(read.error->text().find("No such file"), std::string::npos) << *read.error;
  EXPECT_EQ(cursor.offset, 7u);
}

// Pieces are counted from the end because the time in the name has dashes too. "rollout-a-b-c-d"
// does have five pieces but makes only 15 characters, and the last case makes 35. The row of z's
// passes because only the length is checked, not the digits.
TEST(CodexRollout, SessionIdFromTheFileName) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"rollout-2025-05-07T17-24-21-5973b6c0-94b8-487b-a530-2aeb6098ae0e.jsonl", "5973b6c0-94b8-487b-a530-2aeb6098ae0e"},
      {"/x/y/rollout-2026-12-15T08-00-04-01a278b7-3e42-71b3-b5f6-d741c03ed7b2.jsonl",
       "01a278b7-3e42-71b3-b5f6-d741c03ed7b2"},
      {"rollout-abc.jsonl", std::nullopt},
      {"rollout-a-b-c-d.jsonl", std::nullopt},
      {"rollout-2025-zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz.jsonl", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"},
      {"rollout-2025-5973b6c0-94b8-487b-a530-2aeb6098ae0.jsonl", std::nullopt},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(rollout_session_id_from_name(name), id) << name;
}

// Only the first line counts: text that begins with a line feed has no title, even with words on
// the next line. The cut is by characters, not bytes: 79 letters and one Chinese character make 80
// scalar values in 82 bytes. The bytes E3 80 80 are the ideographic space, which is trimmed like a
// blank.
TEST(CodexRollout, TitleRule) {
  const std::string hundred(100, 'x');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Fix the build\nsecond line", "Fix the build"},
      {"Fix the build\r\nmore", "Fix the build"},
      {hundred, std::string(80, 'x')},
      {"\nFix the build", std::nullopt},
      {"   \t", std::nullopt},
      {"\xe3\x80\x80修复构建\xe3\x80\x80", "修复构建"},
      {std::string(79, 'a') + "修复", std::string(79, 'a') + "修"},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(codex_title_from_text(text), title) << text;
}

TEST(CodexRollout, TaskEventOfARolloutEvent) {
  struct Case {
    std::optional<std::string> cwd;
    std::optional<std::string> project;
  };
  // Empty pieces are dropped, so "/work/app/" still ends in "app". "/" leaves no piece at all,
  // "D:\" leaves only the drive, and a last piece of ".." names no folder.
  const std::vector<Case> cases = {
      {"D:\\work\\app", "app"}, {"/work/app", "app"}, {"/work/app/", "app"}, {"C:/x\\y", "y"},
      {"/", std::nullopt},      {"D:\\", std::nullopt}, {"/work/..", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    CodexThread thread{kId, "/r.jsonl", "Fix the build", c.cwd};
    TaskEvent e = codex_monitor_task_event(thread, ev("2026-05-07T10:00:02.000Z", "t1", K::progress));
    EXPECT_EQ(e.project_name, c.project) << c.cwd.value_or("(none)");
    // The workspace path is the cwd unchanged, even where no project name can be taken from it, as
    // for "/".
    EXPECT_EQ(e.workspace_path, c.cwd);
  }
  CodexThread thread{kId, "/r.jsonl", "Fix the build", "D:\\work\\app"};
  TaskEvent e = codex_monitor_task_event(thread, ev("2026-05-07T10:00:02.000Z", "t1", K::completed));
  EXPECT_EQ(e.event_id, std::string("codex-monitor:") + kId + ":t1:completed:2026-05-07T10:00:02.000Z");
  EXPECT_EQ(e.task_id, kId);
  EXPECT_EQ(e.session_id, kId);
  EXPECT_EQ(e.occurred_at, "2026-05-07T10:00:02.000Z");
  EXPECT_EQ(e.kind, TaskEventKind::completed);
  EXPECT_EQ(e.source, TaskSource::codex);
  EXPECT_EQ(e.title, "Fix the build");
  EXPECT_FALSE(e.generation_id || e.parent_task_id || e.summary || e.deep_link || e.raw);
  // An empty cwd is no workspace: a task event's texts are absent or non-empty.
  thread.cwd = "";
  EXPECT_FALSE(codex_monitor_task_event(thread, ev("x", std::nullopt, K::started)).workspace_path);
}

TEST(CodexRollout, ThreadQueryAndRowMapping) {
  CodexHomeFixture home;
  // The query takes the name when it is not empty, else the title, and the result is then shaped
  // by the title rule. The first row gives "Named" rather than "Titled"; in the second the empty
  // name gives way to a title that shapes to nothing.
  home.write_threads({
      {kId, "/r/one.jsonl", "  Named\nmore", "Titled", "/work/app", "user", 1},
      {"b0000000-0000-0000-0000-000000000000", "/r/two.jsonl", "", "\n", "/work/b", "user", 1},
      {"c0000000-0000-0000-0000-000000000000", "/r/three.jsonl", std::nullopt, "From title", "/w", "subagent", 1},
  });
  auto db = open_codex_state_db(home.root() / "state_5.sqlite");
  ASSERT_TRUE(db) << db.error();
  auto one = query_codex_thread(*db, kId);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, (CodexThread{kId, "/r/one.jsonl", "Named", "/work/app"}));
  auto two = query_codex_thread(*db, "b0000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(two && *two);
  EXPECT_FALSE((*two)->title);  // name empty, title only a line feed
  auto three = query_codex_thread(*db, "c0000000-0000-0000-0000-000000000000");
  // A row that is absent or filtered out is a success holding nothing. Only a failed query or an
  // unreadable row is an error, so callers have to test both levels.
  ASSERT_TRUE(three);
  EXPECT_FALSE(*three);  // not a user thread

  // Columns of another type, or text that is not UTF-8, are errors.
  testing::run_sql(home.root() / "state_5.sqlite",
                   "INSERT INTO threads (id, rollout_path, cwd, title, thread_source) VALUES "
                   "('d0000000-0000-0000-0000-000000000000', X'2F72', '/w', 't', 'user'),"
                   "('e0000000-0000-0000-0000-000000000000', '/r', CAST(X'FF' AS TEXT), 't', 'user')");
  // A connection opened while Codex's log was closed reads the file as it stood: reads
  // open afresh, as the monitor's do.
  db = open_codex_state_db(home.root() / "state_5.sqlite");
  ASSERT_TRUE(db);
  // The first row holds its rollout path as a blob, the second a cwd that is text but not UTF-8.
  // Either one fails the whole row instead of giving a thread with a field left out.
  EXPECT_FALSE(query_codex_thread(*db, "d0000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(query_codex_thread(*db, "e0000000-0000-0000-0000-000000000000"));

  // A database of another schema fails the query.
  testing::run_sql(home.root() / "state_6.sqlite", "CREATE TABLE threads (id TEXT, title TEXT)");
  // Opening does not look at the table's columns. The missing ones, such as cwd and thread_source,
  // come to light only when the query is prepared.
  auto other = open_codex_state_db(home.root() / "state_6.sqlite");
  ASSERT_TRUE(other);
  EXPECT_FALSE(query_codex_thread(*other, kId));
}

TEST(CodexRollout, ThreadResolutionFromTheDatabaseOrTheFirstLine) {
  CodexHomeFixture home;
  fs::path file = home.rollout_path(kId);
  home.append(file, session_meta_line(kId, "D:\\work\\app") + event_line("a", "task_started", "t1"));

  // No database yet: the first line names the thread, without a title.
  RolloutCursor cursor;
  resolve_rollout_thread(home.root(), file, cursor);
  ASSERT_TRUE(cursor.thread);
  EXPECT_EQ(*cursor.thread, (CodexThread{kId, file, std::nullopt, "D:\\work\\app"}));

  // Once the database knows it, its row replaces the first line's thread.
  home.write_threads({{kId, "/elsewhere/r.jsonl", std::nullopt, "Fix the build", "/work/app", "user", 1}});
  // The thread found so far has no title, so the database is asked again. Its row replaces the
  // whole thread, path and cwd included, not just the missing title.
  resolve_rollout_thread(home.root(), file, cursor);
  EXPECT_EQ(*cursor.thread, (CodexThread{kId, "/elsewhere/r.jsonl", "Fix the build", "/work/app"}));

  // A titled thread is not looked up again.
  fs::remove(home.root() / "state_5.sqlite");
  resolve_rollout_thread(home.root(), file, cursor);
  EXPECT_EQ(cursor.thread->title, "Fix the build");

  // First lines that name no user thread of this id give none.
  const std::vector<std::string> firsts = {
      session_meta_line("a0000000-0000-0000-0000-000000000000", "/w"),
      session_meta_line(kId, "/w", "subagent"),
      event_line("a", "task_started"),
      "not json\n",
  };
  // The database is gone by now, so only the first line can name a thread. In turn the lines have
  // another id, a source other than "user", another type, and no JSON. Each goes into its own day
  // folder, while the file name still carries kId.
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    fs::path other = home.rollout_path(kId, "2026/05/0" + std::to_string(i + 1), "archived_sessions");
    home.append(other, firsts[i]);
    // A new cursor each time, because a thread already in the cursor would be kept and hide the
    // result.
    RolloutCursor fresh;
    resolve_rollout_thread(home.root(), other, fresh);
    EXPECT_FALSE(fresh.thread) << firsts[i];
  }
  // "session_id" names the thread when "id" is absent.
  fs::path old_style = home.rollout_path(kId, "2026/05/09");
  home.append(old_style, R"({"timestamp":"x","type":"session_meta","payload":{"session_id":")" + std::string(kId) +
                             R"(","thread_source":"user"}})" "\n");
  RolloutCursor fresh;
  resolve_rollout_thread(home.root(), old_style, fresh);
  ASSERT_TRUE(fresh.thread);
  // The cwd is optional in a first line: without it the thread is still named and the field stays
  // empty.
  EXPECT_FALSE(fresh.thread->cwd);
}

}  // namespace
}  // namespace quillmoth::monitors
