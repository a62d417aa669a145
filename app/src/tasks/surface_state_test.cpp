/*
 * Checks how a list of tasks is reduced to the one state shown on the surface, and the exact JSON
 * text sent for it. Tasks are built by a small helper, passed through derive_surface_state, and
 * compared by kind, shown task and merged count. The times are mostly single digits, since here
 * they need only sort as text. Between them the cases fix the order of the rules, the tie-breaks
 * and which JSON keys may be left out.
 */
#include "tasks/surface_state.h"

#include <gtest/gtest.h>

namespace quillmoth {
namespace {

// Tasks are read unless the case says otherwise, so a finished or failed one stays hidden by
// default.
TaskRecord task(std::string id, TaskStatus status, std::string updated, bool unread = false) {
  TaskRecord t;
  t.id = std::move(id);
  t.source = TaskSource::codex;
  t.title = "t";
  t.status = status;
  t.updated_at = std::move(updated);
  t.unread = unread;
  return t;
}

// The rows give the precedence: running, waiting, unread failure, unread result, idle. Time
// decides only within a rule: in the second row the running task "r" at "1" beats a result at "9".
TEST(SurfaceState, FirstMatchingRuleWins) {
  using S = TaskStatus;
  struct Case {
    const char* name;
    std::vector<TaskRecord> tasks;
    SurfaceKind kind;
    std::string task_id;
    // Set only when several unread results merge: three give 3, with the newest, "b" at "3", as
    // the task shown. A single one leaves it empty.
    std::optional<std::uint64_t> merged;
  } cases[] = {
      {"empty", {}, SurfaceKind::idle, "", {}},
      {"running beats waiting and results",
       {task("d", S::completed, "9", true), task("w", S::waiting, "8"), task("r", S::running, "1")},
       SurfaceKind::working, "r", {}},
      {"waiting", {task("f", S::failed, "9", true), task("w", S::waiting, "1")}, SurfaceKind::waiting, "w", {}},
      {"read failure does not show", {task("f", S::failed, "9", false)}, SurfaceKind::idle, "", {}},
      {"unread failure", {task("d", S::completed, "9", true), task("f", S::failed, "1", true)}, SurfaceKind::failed, "f", {}},
      {"one unread result", {task("d", S::completed, "1", true), task("o", S::completed, "9")}, SurfaceKind::completed, "d", {}},
      {"three unread results merge",
       {task("a", S::completed, "2", true), task("b", S::completed, "3", true), task("c", S::completed, "1", true)},
       SurfaceKind::completed, "b", 3},
      {"same time: greater id", {task("a", S::running, "5"), task("b", S::running, "5")}, SurfaceKind::working, "b", {}},
      {"cancelled never shows", {task("x", S::cancelled, "9", true), task("u", S::unknown, "9", true)}, SurfaceKind::idle, "", {}},
  };
  for (const auto& c : cases) {
    // Names the row in the output, because the EXPECT checks carry on after a failure and share
    // the same lines.
    SCOPED_TRACE(c.name);
    SurfaceState s = derive_surface_state(c.tasks);
    EXPECT_EQ(s.kind, c.kind);
    // An idle state has no task, which the table writes as an empty id.
    EXPECT_EQ(s.task ? s.task->id : "", c.task_id);
    EXPECT_EQ(s.merged_count, c.merged);
  }
}

// With time and id both equal, the later position in the list wins; the title is the only thing
// that tells the two apart.
TEST(SurfaceState, FullTieTakesTheLaterTask) {
  auto a = task("same", TaskStatus::running, "5");
  auto b = a;
  b.title = "later";
  EXPECT_EQ(latest_task({a, b}).title, "later");
}

TEST(SurfaceState, ExactJson) {
  EXPECT_EQ(serialize_surface_state(derive_surface_state({})), R"({"kind":"idle"})");
  auto t = task("a", TaskStatus::completed, "2026-01-01T00:00:00.000Z", true);
  // The record's own JSON is taken from task_record_json, so these strings fix only the outer keys
  // and their order.
  std::string tj = task_record_json(t).dump();
  EXPECT_EQ(serialize_surface_state(derive_surface_state({t})), R"({"kind":"completed","task":)" + tj + R"(,"unread":true})");
  auto t2 = t;
  // Both times are equal, so the greater id "a" stays the shown task over "0", and the count
  // becomes 2.
  t2.id = "0";
  EXPECT_EQ(serialize_surface_state(derive_surface_state({t, t2})),
            R"({"kind":"completed","task":)" + tj + R"(,"unread":true,"merged_count":2})");
  auto w = task("w", TaskStatus::waiting, "1");
  // A waiting state carries neither "unread" nor "merged_count".
  EXPECT_EQ(serialize_surface_state(derive_surface_state({w})),
            R"({"kind":"waiting","task":)" + task_record_json(w).dump() + "}");
}

}  // namespace
}  // namespace quillmoth
