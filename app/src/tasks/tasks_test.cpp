/*
 * Runs task events through apply_task_event against a SQLite store and checks both what the call
 * returns and what the store then holds. Events are built by make_event from short Step values and
 * go through the fixture's apply, while task and count read the store back. An outcome has three
 * forms that the tests keep apart: an error, a success without a task because the event left the
 * task as it was, and a success carrying the task. Event times come from T, so their order as text
 * is the order of their numbers.
 */
#include "tasks/tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tasks/task_reads.h"
#include "test_env.h"
#include "write_lock_holder.h"

namespace quillmoth {
namespace {

using K = TaskEventKind;
using S = TaskSource;
using St = TaskStatus;

// Two-digit padding makes text order match number order: T(5) ends in 00:00:05.000Z and sorts
// before T(10). Keep n within 0 to 59 for a real time.
std::string T(int n) { return fmt::format("2025-01-01T00:00:{:02d}.000Z", n); }

// An aggregate whose later members have defaults, so a table row can be as short as {K::started,
// 1}. The pointers are not owned and must stay valid until make_event has copied their text.
struct Step {
  K kind;
  int at;
  S source = S::zcode;
  const char* gen = nullptr;
  const char* id = nullptr;  // event id; numbered when null
};

// The number n matters only when the step has no id of its own. A null gen leaves generation_id
// unset, which the Cursor cases rely on.
TaskEvent make_event(const Step& s, int n, const std::string& task = "t") {
  TaskEvent e;
  e.event_id = s.id ? std::string(s.id) : fmt::format("e{}", n);
  e.task_id = task;
  e.occurred_at = T(s.at);
  e.kind = s.kind;
  e.source = s.source;
  if (s.gen) e.generation_id = s.gen;
  return e;
}

// Holds one open store per test. It is optional because opening can fail and is therefore done in
// SetUp, where a fatal assertion keeps the test body from running. The exact row counts below need
// the store to start out empty.
class TaskApply : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_task_store(quillmoth::testing::test_root() / "tasks.sqlite");
    ASSERT_TRUE(s) << s.error();
    store.emplace(std::move(*s));
  }
  ApplyOutcome apply(const TaskEvent& e) { return apply_task_event(*store, e); }
  // The dereference takes the value out of the read's result and leaves the optional that tells
  // whether the task exists.
  std::optional<TaskRecord> task(const std::string& id = "t") { return *get_task(*store, id); }
  // The table name is spliced into the SQL because a name cannot be bound as a parameter, so pass
  // literals only. A bare count(*) yields one row even for an empty table, so there is always an
  // integer to read.
  int count(const char* table) {
    auto st = store->db().prepare(fmt::format("SELECT count(*) FROM {}", table));
    (void)st->step();
    return static_cast<int>(*st->integer(0));
  }
  std::optional<TaskStore> store;
};

// Lifecycle of one task: events applied in order, then the event under test.
TEST_F(TaskApply, LifecycleRules) {
  // The ":t:" in these ids is a placeholder that the loop below replaces with the case's task id.
  // The time inside the ids is the same text as g1, so a start and its end agree on the
  // generation.
  constexpr const char* kAct1s = "codex-work-activity:t:" "2025-01-01T00:00:01.000Z" ":start";
  constexpr const char* kAct1e = "codex-work-activity:t:" "2025-01-01T00:00:01.000Z" ":end";
  const char* g1 = "2025-01-01T00:00:01.000Z";
  // One row of the table: the events that set the scene, the event under test, and the task
  // expected afterwards. Times are the numbers given to T, and an empty optional means the stored
  // time must be unset.
  struct Case {
    const char* name;
    std::vector<Step> before;
    Step event;
    // True when the outcome carries a task. It can be true without a status change, as when a
    // second start at 5 finds the task already running, and false still means success.
    bool applied;
    St status;
    bool unread;
    std::optional<int> started, completed;
    // Follows the last event that took effect, not the highest time seen. A completion at 3 after
    // a discovery at 5 moves it back to 3, whereas a late completion of a running task leaves it
    // at 5.
    int updated;
  } cases[] = {
      {"discovered creates unknown", {}, {K::discovered, 5}, true, St::unknown, false, {}, {}, 5},
      {"started creates running", {}, {K::started, 5}, true, St::running, false, 5, {}, 5},
      {"progress creates running with start", {}, {K::progress, 5}, true, St::running, false, 5, {}, 5},
      {"waiting creates unread", {}, {K::waiting, 5}, true, St::waiting, true, {}, {}, 5},
      {"completed creates unread", {}, {K::completed, 5}, true, St::completed, true, {}, 5, 5},
      {"failed creates unread", {}, {K::failed, 5}, true, St::failed, true, {}, 5, 5},
      {"cancelled is read", {}, {K::cancelled, 5}, true, St::cancelled, false, {}, 5, 5},
      {"progress keeps first start", {{K::started, 1}}, {K::progress, 5}, true, St::running, false, 1, {}, 5},
      {"completion of running", {{K::started, 1}}, {K::completed, 5}, true, St::completed, true, 1, 5, 5},
      {"equal time is not late", {{K::started, 5}}, {K::completed, 5}, true, St::completed, true, 5, 5, 5},
      {"late completion ignored", {{K::started, 5}}, {K::completed, 3}, false, St::running, false, 5, {}, 5},
      {"unknown task has no late events", {{K::discovered, 5}}, {K::completed, 3}, true, St::completed, true, {}, 3, 3},
      {"progress after completion ignored", {{K::started, 1}, {K::completed, 2}}, {K::progress, 5}, false,
       St::completed, true, 1, 2, 2},
      {"started re-opens a completed task", {{K::started, 1}, {K::completed, 2}}, {K::started, 5}, true,
       St::running, false, 5, {}, 5},
      {"waiting after completion", {{K::completed, 2}}, {K::waiting, 5}, true, St::waiting, true, {}, {}, 5},
      {"discovered never changes status", {{K::started, 1}, {K::completed, 2}}, {K::discovered, 5}, false,
       St::completed, true, 1, 2, 2},
      {"activity_ended of another source stores only its row", {{K::started, 1}}, {K::activity_ended, 5},
       false, St::running, false, 1, {}, 1},
      // Cursor generations.
      {"cursor new generation re-opens", {{K::completed, 2, S::cursor, "g1"}}, {K::progress, 5, S::cursor, "g2"},
       true, St::running, false, 5, {}, 5},
      {"cursor same generation stays", {{K::completed, 2, S::cursor, "g1"}}, {K::progress, 5, S::cursor, "g1"},
       false, St::completed, true, {}, 2, 2},
      {"cursor progress without generation stays", {{K::completed, 2, S::cursor, "g1"}},
       {K::progress, 5, S::cursor}, false, St::completed, true, {}, 2, 2},
      {"cursor terminal without generation stays", {{K::completed, 2, S::cursor}},
       {K::progress, 5, S::cursor, "g2"}, false, St::completed, true, {}, 2, 2},
      {"zcode generation change does not re-open", {{K::completed, 2, S::zcode, "g1"}},
       {K::progress, 5, S::zcode, "g2"}, false, St::completed, true, {}, 2, 2},
      // Antigravity repeats its start.
      {"antigravity second start keeps start", {{K::started, 1, S::antigravity}}, {K::started, 5, S::antigravity},
       true, St::running, false, 1, {}, 5},
      {"other second start moves start", {{K::started, 1}}, {K::started, 5}, true, St::running, false, 5, {}, 5},
      // Codex desktop activity pairs.
      {"activity start opens", {}, {K::started, 1, S::codex, g1, kAct1s}, true, St::running, false, 1, {}, 1},
      {"activity end returns to unknown", {{K::started, 1, S::codex, g1, kAct1s}},
       {K::activity_ended, 4, S::codex, g1, kAct1e}, true, St::unknown, false, 1, {}, 4},
      {"activity end without its start", {{K::started, 1}}, {K::activity_ended, 4, S::codex, g1, kAct1e},
       false, St::running, false, 1, {}, 1},
      {"activity end of another generation",
       {{K::started, 1, S::codex, g1, kAct1s}},
       {K::activity_ended, 4, S::codex, "2025-01-01T00:00:09.000Z", "codex-work-activity:t:x:end"}, false,
       St::running, false, 1, {}, 1},
      {"activity end older than the task", {{K::started, 1, S::codex, g1, kAct1s}, {K::progress, 6, S::codex}},
       {K::activity_ended, 4, S::codex, g1, kAct1e}, false, St::running, false, 1, {}, 6},
      {"activity start after its own end is ignored",
       {{K::started, 1, S::codex, g1, kAct1s}, {K::activity_ended, 4, S::codex, g1, kAct1e}},
       {K::started, 5, S::codex, g1, "codex-work-activity:t:2025-01-01T00:00:01.000Z:start:again"}, false,
       St::unknown, false, 1, {}, 4},
      {"activity start on completed task at the same time",
       {{K::started, 1}, {K::completed, 5}},
       {K::started, 5, S::codex, "g", "codex-work-activity:t:g:start"}, false, St::completed, true, 1, 5, 5},
  };
  // Shared by all cases because they write to one store: a numbered event id that came up twice
  // would be taken for a replay and dropped.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task_id = fmt::format("task{}", n);
    for (const Step& s : c.before) {
      Step step = s;
      std::string id = step.id ? std::string(step.id) : fmt::format("e{}", ++n);
      std::string rewritten = id;
      // Puts the case's task id into an activity id: with task7, "codex-work-activity:t:" becomes
      // "codex-work-activity:task7:" and the rest stays. Plain ids such as "e3" hold no ":t:" and
      // pass unchanged.
      if (auto p = id.find(":t:"); p != std::string::npos) rewritten = id.replace(p, 3, ":" + task_id + ":");
      // The step borrows this string's buffer, so the string has to live until make_event copies
      // it on the next line.
      step.id = rewritten.c_str();
      ASSERT_TRUE(apply(make_event(step, 0, task_id)));
    }
    Step step = c.event;
    std::string id = step.id ? std::string(step.id) : fmt::format("e{}", ++n);
    if (auto p = id.find(":t:"); p != std::string::npos) id.replace(p, 3, ":" + task_id + ":");
    step.id = id.c_str();
    auto out = apply(make_event(step, 0, task_id));
    // An ignored event is still a success; only a real failure ends the run here.
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->has_value(), c.applied);
    auto t = task(task_id);
    if (c.before.empty() && !c.applied) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t);
    if (c.applied) {
      // The returned task must equal the row read back, so callers can use the outcome without a
      // second read.
      EXPECT_EQ(**out, *t);
    }
    EXPECT_EQ(t->status, c.status);
    EXPECT_EQ(t->unread, c.unread);
    EXPECT_EQ(t->started_at, c.started ? std::optional(T(*c.started)) : std::nullopt);
    EXPECT_EQ(t->completed_at, c.completed ? std::optional(T(*c.completed)) : std::nullopt);
    EXPECT_EQ(t->updated_at, T(c.updated));
  }
}

// The event id alone decides what a replay is. The second event differs in kind and time, yet
// because it is also "e1" the task stays running and no second row appears.
TEST_F(TaskApply, ReplayedEventIdWritesNothing) {
  TaskEvent e = make_event({K::started, 1}, 1);
  ASSERT_TRUE(apply(e)->has_value());
  TaskEvent replay = make_event({K::completed, 9}, 1);  // same id, other content
  auto out = apply(replay);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(task()->status, St::running);
  EXPECT_EQ(count("events"), 1);
}

// Unlike a replay, an event that has no effect on the task is still recorded. Progress at 3 after
// completion at 2 gives a third event row, while updated_at stays at T(2).
TEST_F(TaskApply, UnchangedTaskKeepsOnlyTheEventRow) {
  ASSERT_TRUE(apply(make_event({K::started, 1}, 1)));
  ASSERT_TRUE(apply(make_event({K::completed, 2}, 2)));
  auto out = apply(make_event({K::progress, 3}, 3));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(count("events"), 3);
  EXPECT_EQ(task()->updated_at, T(2));
}

// Follows one task through its life. Each step builds on the title, summary and link stored by the
// steps before it, so the order of the blocks matters.
TEST_F(TaskApply, TitlesSummariesAndActions) {
  TaskEvent d = make_event({K::discovered, 1}, 1);
  d.title = "   ";
  // The double dereference unwraps first the result and then the optional task, so it fits only
  // events that are expected to take effect.
  auto t = **apply(d);
  EXPECT_EQ(t.title, "未命名任务");
  EXPECT_FALSE(t.action);

  // A late event may still name a placeholder task.
  TaskEvent run = make_event({K::started, 5}, 2);
  run.deep_link = "zcode://open/t";
  run.summary = "  working\n ";
  t = **apply(run);
  EXPECT_EQ(t.action, (TaskAction{"打开来源", "zcode://open/t"}));
  EXPECT_EQ(t.summary, "working");
  // At 3 this completion is older than the start at 5, so the status must stay running. Its title
  // is still taken, trimmed, because the task has only the placeholder, and that change alone
  // makes the outcome carry a task.
  TaskEvent late = make_event({K::completed, 3}, 3);
  late.title = "  Named  ";
  t = **apply(late);
  EXPECT_EQ(t.title, "Named");
  EXPECT_EQ(t.status, St::running);

  TaskEvent wait = make_event({K::waiting, 6}, 4);
  wait.summary = " \n ";  // cleans to nothing: keeps the stored summary
  // The event has no link of its own: the label follows the new status while the stored link
  // stays.
  t = **apply(wait);
  EXPECT_EQ(t.action, (TaskAction{"去处理", "zcode://open/t"}));
  EXPECT_EQ(t.summary, "working");
  EXPECT_EQ(t.title, "Named");

  // A link on the event replaces the stored one, and the failure after it shows that the new link
  // has been kept.
  TaskEvent done = make_event({K::completed, 7}, 5);
  done.deep_link = "zcode://result";
  t = **apply(done);
  EXPECT_EQ(t.action, (TaskAction{"查看结果", "zcode://result"}));

  TaskEvent fail = make_event({K::failed, 8}, 6);
  EXPECT_EQ((**apply(fail)).action, (TaskAction{"查看原因", "zcode://result"}));
  TaskEvent cancel = make_event({K::cancelled, 9}, 7);
  t = **apply(cancel);
  EXPECT_EQ(t.action, (TaskAction{"查看原因", "zcode://result"}));  // cancellation keeps it
  // The failure before had made the task unread; cancelling it clears the mark.
  EXPECT_FALSE(t.unread);
}

// While a task is only discovered, a newer discovery may replace its title, supply the missing
// link and move updated_at. Once the task runs, the rules are stricter.
TEST_F(TaskApply, DiscoveredFormRefreshesTitleAndFillsLinks) {
  TaskEvent d1 = make_event({K::discovered, 1, S::codex}, 1);
  d1.title = "first";
  ASSERT_TRUE(apply(d1));
  TaskEvent d2 = make_event({K::discovered, 2, S::codex}, 2);
  d2.title = "second";
  d2.deep_link = "https://chatgpt.com/c/t";
  auto t = **apply(d2);
  EXPECT_EQ(t.title, "second");
  EXPECT_EQ(t.updated_at, T(2));
  EXPECT_EQ(t.action, (TaskAction{"打开来源", "https://chatgpt.com/c/t"}));

  // Running Codex task: only its own conversation link lets a discovery rename it.
  ASSERT_TRUE(apply(make_event({K::started, 3, S::codex}, 3)));
  // Has the same time, kind and source as the event after it, so the link is what has to explain
  // the different outcomes.
  TaskEvent other = make_event({K::discovered, 4, S::codex}, 4);
  other.title = "via other link";
  other.deep_link = "https://chatgpt.com/c/someone-else";
  auto out = apply(other);
  EXPECT_FALSE(out->has_value());
  TaskEvent own = make_event({K::discovered, 4, S::codex}, 5);
  own.title = " renamed ";
  own.deep_link = "https://chatgpt.com/c/t";
  t = **apply(own);
  EXPECT_EQ(t.title, "renamed");
  EXPECT_EQ(t.status, St::running);
  // The rename came from an event at 4, but updated_at stays at the start's 3: renaming a running
  // task does not count as activity.
  EXPECT_EQ(t.updated_at, T(3));
}

TEST_F(TaskApply, CatalogDiscoveryOlderThanAStoredOneIsIgnored) {
  // Task ids hold GLOB characters: they must not widen the prefix test.
  auto disc = [&](const std::string& task, const std::string& event_id, int at, const char* link) {
    // The number passed here is of no consequence, since the generated event id is overwritten on
    // the next line.
    TaskEvent e = make_event({K::discovered, at, S::codex}, 0, task);
    e.event_id = event_id;
    if (link) e.deep_link = link;
    return e;
  };
  for (const std::string id : {"a*", "b?"}) {
    // The temporary string behind c_str() lives to the end of the full expression, by which time
    // make_event has copied it.
    ASSERT_TRUE(apply(make_event({K::started, 1, S::codex, nullptr, ("s" + id).c_str()}, 0, id)));
  }
  // Only an event that a spliced "codex-work:a*:*" pattern would match is later.
  ASSERT_TRUE(apply(disc("a*", "codex-work:abc:9", 9, nullptr)));
  // Read as a GLOB, the star in "a*" would also cover "abc", and the stored event at 9 would
  // wrongly outrank this one at 2. Compared literally the prefixes differ, so the discovery takes
  // effect.
  auto kept = apply(disc("a*", "codex-work:a*:2", 2, "codex://a"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
  // A genuine later discovery of the same thread makes an older one ignored.
  ASSERT_TRUE(apply(disc("b?", "codex-work:b?:8", 8, nullptr)));
  auto ignored = apply(disc("b?", "codex-work:b?:3", 3, "codex://b"));
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->has_value());
  // The ignored event carried a link, so the missing action proves that none of it reached the
  // task.
  EXPECT_FALSE(task("b?")->action);
}

TEST_F(TaskApply, BadInputNeverLeavesACorruptRow) {
  TaskEvent e = make_event({K::started, 1}, 1);
  // Ends in a multi-byte character after 200000 single bytes, so a cut at some length limit, even
  // in the middle of that character, would show in the comparison below.
  e.title = std::string(200000, 'x') + "中";
  auto t = apply(e);
  ASSERT_TRUE(t && t->has_value());
  EXPECT_EQ(task()->title, *e.title);

  // Times in any form are stored as given and compared as text.
  TaskEvent odd = make_event({K::progress, 1}, 2);
  // As text "yesterday" sorts after any time starting with "2025", because 'y' is greater than
  // '2'. The event therefore counts as newer and its text becomes updated_at.
  odd.occurred_at = "yesterday";
  ASSERT_TRUE(apply(odd));
  EXPECT_EQ(task()->updated_at, "yesterday");

  // Blanks one required field at a time and leaves the others valid, so each must be refused by
  // itself. The refusal is an error, not an ignored event.
  for (std::string TaskEvent::*field : {&TaskEvent::event_id, &TaskEvent::task_id, &TaskEvent::occurred_at}) {
    TaskEvent missing = make_event({K::started, 1}, 3);
    missing.*field = "";
    EXPECT_FALSE(apply(missing));
  }
  // Only the two good events above have rows; the three refused ones left none.
  EXPECT_EQ(count("events"), 2);
}

TEST_F(TaskApply, DatabaseErrorRollsTheEventBack) {
  // The trigger lets the event row be written but makes the insert into tasks fail, which puts the
  // error in the middle of the work.
  ASSERT_TRUE(store->db().exec(
      "CREATE TRIGGER no_tasks BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'tasks are read-only'); END"));
  auto out = apply(make_event({K::started, 1}, 1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "tasks are read-only");
  // Had the event row survived, the retry below would pass for a replay and the task would never
  // be created.
  EXPECT_EQ(count("events"), 0);
  ASSERT_TRUE(store->db().exec("DROP TRIGGER no_tasks"));
  EXPECT_TRUE(apply(make_event({K::started, 1}, 1))->has_value());  // can be applied again
}

// Another program (a second app instance, tallyfix) writes the same file: the apply waits
// for its lock instead of failing, although it reads before it writes.
TEST_F(TaskApply, WaitsForAnotherConnectionsWriteLock) {
  // Stores a task first, so that the apply under test has an existing row to read before it
  // writes.
  ASSERT_TRUE(apply(make_event({K::started, 1}, 1)));
  quillmoth::testing::WriteLockHolder holder(quillmoth::testing::test_root() / "tasks.sqlite",
                                             std::chrono::seconds(1));
  auto out = apply(make_event({K::completed, 2}, 2));
  // Taken before holder.wait(), so it marks when the apply returned and not when the lock holder
  // finished.
  const auto done = std::chrono::steady_clock::now();
  holder.wait();
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->has_value());
  // An apply that returned before the release would not have waited for the lock.
  EXPECT_GE(done, holder.released_at());
  EXPECT_EQ(task()->status, St::completed);
}

TEST(BuildTaskAction, LabelsByStatus) {
  TaskEvent with_link;
  with_link.deep_link = "l";
  TaskEvent no_link;
  // The label "old" belongs to no status, so seeing it again shows that the stored action was
  // passed through and not rebuilt.
  const std::optional<TaskAction> stored = TaskAction{"old", "s"};
  // The event's link wins and the stored one is the fallback. The waiting, completed and failed
  // labels stand even without a link, while cancelled hands back the stored action as it is.
  EXPECT_EQ(build_task_action(no_link, St::waiting, stored), (TaskAction{"去处理", "s"}));
  EXPECT_EQ(build_task_action(with_link, St::completed, stored), (TaskAction{"查看结果", "l"}));
  EXPECT_EQ(build_task_action(no_link, St::failed, std::nullopt), (TaskAction{"查看原因", std::nullopt}));
  EXPECT_EQ(build_task_action(with_link, St::running, stored), (TaskAction{"打开来源", "l"}));
  EXPECT_EQ(build_task_action(no_link, St::cancelled, stored), stored);
  EXPECT_EQ(build_task_action(no_link, St::unknown, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quillmoth
