/*
 * Tests the reading of canonical JSON events, the words for kinds and statuses, and the JSON text
 * of a task record. The event tests start from one minimal valid object and change or remove a
 * member at a time, so a refusal can be traced to that member. Other tests add optional members to
 * show what is dropped, cleaned or kept. The record tests compare whole strings, which fixes the
 * key order too.
 */
#include "tasks/task_event.h"

#include <gtest/gtest.h>

#include "tasks/task_record.h"

namespace quillmoth {
namespace {

using nlohmann::json;

// Holds just the four required members. Each call builds a new object, so one case's changes
// cannot reach the next.
json minimal() {
  return json{{"eventId", "e1"}, {"taskId", "t1"}, {"occurredAt", "2025-01-01T00:00:00.000Z"},
              {"type", "task.started"}};
}

TEST(ReadTaskEvent, MinimalCanonicalObject) {
  auto e = read_task_event(minimal());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event_id, "e1");
  EXPECT_EQ(e->task_id, "t1");
  EXPECT_EQ(e->kind, TaskEventKind::started);
  // A missing source gives unknown and does not refuse the event.
  EXPECT_EQ(e->source, TaskSource::unknown);
  EXPECT_FALSE(e->generation_id || e->session_id || e->parent_task_id || e->project_name ||
               e->workspace_path || e->title || e->summary || e->deep_link || e->raw);
}

// Each row spoils one required member by case, emptiness, unknown word or JSON type; the second
// loop removes each one altogether.
TEST(ReadTaskEvent, RefusesWhatIsNotCanonical) {
  struct Case {
    const char* key;
    json value;
  } cases[] = {
      {"type", "Task.Started"},   {"type", ""},        {"type", "agent-turn-start"},
      {"type", 3},                {"eventId", 7},      {"eventId", ""},
      {"taskId", nullptr},        {"occurredAt", ""},  {"occurredAt", json::array()},
  };
  for (const Case& c : cases) {
    json v = minimal();
    v[c.key] = c.value;
    EXPECT_FALSE(read_task_event(v)) << c.key << "=" << c.value.dump();
  }
  for (const char* key : {"eventId", "taskId", "occurredAt", "type"}) {
    json v = minimal();
    v.erase(key);
    EXPECT_FALSE(read_task_event(v)) << "missing " << key;
  }
  EXPECT_FALSE(read_task_event(json::array()));
  EXPECT_FALSE(read_task_event(json("x")));
}

// Whatever the source holds, an event must come back. Only an exact text, or an object with one
// such key and a null value, gives a source; wrong case, a second key, a value other than null or
// an array gives unknown.
TEST(ReadTaskEvent, SourceFormsAndUnreadableSources) {
  struct Case {
    json source;
    TaskSource expected;
  } cases[] = {
      {"codex", TaskSource::codex},
      {"grok-cli", TaskSource::grok_cli},
      {json{{"dsh-desktop", nullptr}}, TaskSource::dsh_desktop},
      {"Codex", TaskSource::unknown},
      {"claude", TaskSource::unknown},
      {"unknown", TaskSource::unknown},
      {nullptr, TaskSource::unknown},
      {json{{"codex", 1}}, TaskSource::unknown},
      {json{{"codex", nullptr}, {"cursor", nullptr}}, TaskSource::unknown},
      {json::array({"codex"}), TaskSource::unknown},
  };
  for (const Case& c : cases) {
    json v = minimal();
    v["source"] = c.source;
    auto e = read_task_event(v);
    // ASSERT and not EXPECT, because the next line dereferences the event.
    ASSERT_TRUE(e) << c.source.dump();
    EXPECT_EQ(e->source, c.expected) << c.source.dump();
  }
}

TEST(ReadTaskEvent, OptionalMembersTitleSummaryAndRaw) {
  json v = minimal();
  v["title"] = "  spaced title  ";
  v["summary"] = "  line one\nline two  ";
  // An empty text and a number both end up absent, without refusing the event.
  v["generationId"] = "";
  v["sessionId"] = 5;
  v["deepLink"] = "cursor://x";
  v["raw"] = nullptr;
  // A key the reader does not look for must do no harm.
  v["schemaVersion"] = 1;
  auto e = read_task_event(v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "  spaced title  ");
  // The outer spaces are trimmed and the line break is dropped with no space in its place, so
  // "one" and "line" join. The title above keeps its spaces.
  EXPECT_EQ(e->summary, "line oneline two");
  EXPECT_FALSE(e->generation_id);
  EXPECT_FALSE(e->session_id);
  EXPECT_EQ(e->deep_link, "cursor://x");
  // The optional is set although the value is null, so both levels are checked.
  ASSERT_TRUE(e->raw);
  EXPECT_TRUE(e->raw->is_null());

  // U+0085 counts as white space too, so nothing is left after cleaning and the summary is absent.
  v["summary"] = " \t\r\n\u0085 ";
  EXPECT_FALSE(read_task_event(v)->summary);
}

TEST(TaskVocabulary, KindsRoundTripAndStatusReadsLeniently) {
  for (TaskEventKind k : kAllTaskEventKinds) EXPECT_EQ(parse_task_event_kind(task_event_kind_name(k)), k);
  auto bad = parse_task_event_kind("task.done");
  ASSERT_FALSE(bad);
  // Looks for a name that was not the input, which proves that the message lists the accepted
  // words.
  EXPECT_NE(bad.error().text().find("task.activity_ended"), std::string::npos);
  EXPECT_EQ(parse_task_status("waiting"), TaskStatus::waiting);
  // Matching is by case, so "Completed" is an unknown text and reads as running.
  EXPECT_EQ(parse_task_status("Completed"), TaskStatus::running);
  EXPECT_EQ(parse_task_status(""), TaskStatus::running);
}

TEST(TaskRecordJson, KeysInOrderAndAbsentMembersLeftOut) {
  TaskRecord t{.id = "t1", .source = TaskSource::gemini_cli, .title = "T", .status = TaskStatus::waiting,
               .updated_at = "u", .unread = true};
  EXPECT_EQ(task_record_json(t).dump(),
            R"({"id":"t1","source":"gemini-cli","title":"T","status":"waiting","updatedAt":"u","unread":true})");
  // The optional members must appear at their fixed places, not at the end: summary before status,
  // startedAt before updatedAt. An action without a link has no "deepLink" key.
  t.summary = "s";
  t.started_at = "a";
  t.completed_at = "c";
  t.action = TaskAction{"去处理", std::nullopt};
  EXPECT_EQ(task_record_json(t).dump(),
            R"({"id":"t1","source":"gemini-cli","title":"T","summary":"s","status":"waiting",)"
            R"("startedAt":"a","updatedAt":"u","completedAt":"c","unread":true,"action":{"label":"去处理"}})");
  EXPECT_EQ(task_action_json(TaskAction{"打开来源", "x://y"}).dump(), R"({"label":"打开来源","deepLink":"x://y"})");
}

}  // namespace
}  // namespace quillmoth
