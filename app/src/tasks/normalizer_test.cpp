/*
 * Checks the normalizer from JSON text to finished event: the canonical route, key precedence,
 * title and array rules, kind detection, antigravity stop reasons and refusals. Tests go through
 * the full entry point, so source choice and summary cleaning take part, and kind precedence is
 * also checked directly on detect_event_kind. Table rows are streamed into their assertions so
 * that a failure names its input.
 */
#include "tasks/normalizer.h"

#include <gtest/gtest.h>

#include "base/util/log.h"

namespace quillmoth {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so a typo in a test's JSON shows up as an exception, not
// as a refused payload.
Result<TaskEvent> norm(const char* text, std::optional<TaskSource> hint = std::nullopt) {
  return normalize_hook_payload_source(json::parse(text), hint);
}

// A loose check: the length of the hyphenated form, and the version digit, which sits at index 14
// after 8+1+4+1 characters.
bool is_uuid(const std::string& s) { return s.size() == 36 && s[14] == '4'; }

TEST(Normalizer, CanonicalFormIsTakenAsItIs) {
  // The vendor object is a decoy. Had it been read, the kind would be completed and the title
  // "ignored", so waiting and an absent title show that the canonical route ended the search.
  auto e = norm(R"({"eventId":"e","taskId":"t","occurredAt":"2026-01-01","type":"task.waiting",
                    "summary":"  hi\u0001 ","vendor":{"type":"Stop","title":"ignored"}})",
                TaskSource::cursor);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event_id, "e");
  EXPECT_EQ(e->kind, TaskEventKind::waiting);
  EXPECT_EQ(e->source, TaskSource::cursor);  // unknown source takes the hint
  EXPECT_EQ(e->summary, "hi");
  EXPECT_FALSE(e->title);
  EXPECT_FALSE(e->raw);
}

TEST(Normalizer, HookShapeReadsAliasesInOrder) {
  auto e = norm(R"({"eventId":"e","taskId":"t","occurredAt":"2026-01-01 10:00:00","type":"agent-turn-complete",
                    "source":"codex"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, TaskEventKind::completed);
  EXPECT_EQ(e->occurred_at, "2026-01-01 10:00:00");  // not re-formatted
  EXPECT_EQ(e->source, TaskSource::codex);

  // With nothing but a source, the ids are generated separately, the kind falls to its default and
  // the optional members stay empty.
  auto bare = norm(R"({"source":"cursor"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(is_uuid(bare->event_id));
  EXPECT_TRUE(is_uuid(bare->task_id));
  EXPECT_NE(bare->event_id, bare->task_id);
  EXPECT_EQ(bare->kind, TaskEventKind::completed);
  EXPECT_FALSE(bare->title || bare->summary || bare->session_id || bare->workspace_path || bare->deep_link);
  // The time comes from the clock, so only its closing UTC mark can be compared.
  EXPECT_EQ(bare->occurred_at.back(), 'Z');

  // Competing keys hold different values, so each assertion shows which one won: "Top" from the
  // file beats "inner", the task takes the thread id while the session takes "s1", and "g" fills
  // both the event and generation ids.
  auto full = norm(R"({"source":"gemini-cli","title":"Top","vendor":{
      "session_id":"s1","thread_id":"th","generation_id":"g","project":"p","workspace_roots":["/w"],
      "title":"inner","last_assistant_message":"done","url":"https://x","timestamp":"T"}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->event_id, "g");
  EXPECT_EQ(full->task_id, "th");
  EXPECT_EQ(full->session_id, "s1");
  EXPECT_EQ(full->generation_id, "g");
  EXPECT_EQ(full->project_name, "p");
  EXPECT_EQ(full->workspace_path, "/w");
  EXPECT_EQ(full->title, "Top");
  EXPECT_EQ(full->summary, "done");
  EXPECT_EQ(full->deep_link, "https://x");
  EXPECT_EQ(full->occurred_at, "T");
}

TEST(Normalizer, TitleAndArrayRules) {
  // vendor holds just the payload; the loop wraps it in a file object with source codex. An empty
  // optional means that the member must be absent.
  struct Case {
    const char* vendor;
    std::optional<std::string> title;
    std::optional<std::string> workspace;
  } cases[] = {
      {R"({"prompt":"Fix it","lastUserInput":"no"})", "Fix it", {}},
      {R"({"task_title":"","prompt":"P"})", "P", {}},
      {R"({"prompt":"\nsecond","lastUserInput":"other"})", {}, {}},  // chosen before cleaning
      {R"({"prompt":"  first line  \nmore"})", "first line", {}},
      {R"({"prompt":"a\u0007b\tc"})", "ab\tc", {}},
      {R"({"input_messages":["from array"]})", "from array", {}},
      {R"({"input_messages":[1],"input-messages":["no"]})", {}, {}},
      {R"({"workspace_roots":"/str","workspacePaths":["/good"]})", {}, {}},
      {R"({"workspacePaths":["/good"]})", {}, "/good"},
      {R"({"workspace_roots":[""]})", {}, {}},
  };
  for (const auto& c : cases) {
    // Built from nested pairs whose first element is a string, which nlohmann reads as an object,
    // not an array.
    auto e = normalize_hook_payload_source(json{{"source", "codex"}, {"vendor", json::parse(c.vendor)}}, std::nullopt);
    ASSERT_TRUE(e) << c.vendor;
    EXPECT_EQ(e->title, c.title) << c.vendor;
    EXPECT_EQ(e->workspace_path, c.workspace) << c.vendor;
  }
  // A single-byte text goes from 100 characters to 80.
  std::string hundred(100, 'x');
  auto e = normalize_hook_payload_source(json{{"source", "codex"}, {"title", hundred}}, std::nullopt);
  EXPECT_EQ(e->title, std::string(80, 'x'));
  // Each of these characters takes three bytes in UTF-8, so 90 of them are 270 bytes and the
  // expected title is 240. A limit counted in bytes would fail here.
  std::string cjk;
  for (int i = 0; i < 90; ++i) cjk += "题";
  e = normalize_hook_payload_source(json{{"source", "codex"}, {"title", cjk}}, std::nullopt);
  EXPECT_EQ(e->title, cjk.substr(0, 80 * 3));
}

TEST(Normalizer, KindLooksAtThePayloadFirst) {
  // The payload's fourth key still outranks the file's first.
  EXPECT_EQ(detect_event_kind(json{{"hook_event_name", "Stop"}}, json{{"type", "task.started"}}), TaskEventKind::completed);
  // An unrecognised word is passed over, not taken as the default.
  EXPECT_EQ(detect_event_kind(json{{"type", "weird"}, {"status", "running"}}, json::object()), TaskEventKind::started);
  // A number is no kind word, so the search goes on into the file object.
  EXPECT_EQ(detect_event_kind(json{{"type", 3}}, json{{"event", "needs-input"}}), TaskEventKind::waiting);
  EXPECT_EQ(detect_event_kind(json{{"event", "STOP"}}, json::object()), TaskEventKind::completed);  // default
  // A payload that is a plain string has no keys at all, which leaves the file's "errored" to
  // decide.
  EXPECT_EQ(detect_event_kind("text", json{{"type", "errored"}}), TaskEventKind::failed);
  // A string "vendor": only the file object's keys exist.
  auto e = norm(R"({"source":"zcode","vendor":"x","task_id":"t1","type":"aborted"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->task_id, "t1");
  EXPECT_EQ(e->kind, TaskEventKind::cancelled);
}

TEST(Normalizer, AntigravityStopReasons) {
  // file is the whole file object and also serves as payload, since no row has a vendor. Together
  // the rows show that the reason is matched in any case while the status is not, that a
  // custom-hook stop is cancelled unless the status reports failure, and that a reason's default
  // summary yields to one in the input.
  struct Case {
    const char* file;
    TaskEventKind kind;
    std::optional<std::string> summary;
  } cases[] = {
      {R"({"hookEventName":"Stop","terminationReason":"max_token_budget_exceeded"})", TaskEventKind::failed, "超出 Token 上限"},
      {R"({"hookEventName":"Stop","terminationReason":"TERMINAL_CUSTOM_HOOK"})", TaskEventKind::cancelled, {}},
      {R"({"hookEventName":"Stop","terminationReason":"TERMINAL_CUSTOM_HOOK","status":"error"})", TaskEventKind::failed, {}},
      {R"({"hookEventName":"Stop","terminationReason":"TERMINAL_CUSTOM_HOOK","status":"Failed"})", TaskEventKind::cancelled, {}},
      {R"({"hookEventName":"PreInvocation","terminationReason":"MAX_STEPS_EXCEEDED"})", TaskEventKind::started, "达到最大执行步数上限"},
      {R"({"hookEventName":"Stop","terminationReason":"MAX_STEPS_EXCEEDED","summary":"own"})", TaskEventKind::failed, "own"},
      {R"({"hookEventName":"Stop","terminationReason":"user_cancelled"})", TaskEventKind::cancelled, {}},
      {R"({"hookEventName":"Stop","status":"failed"})", TaskEventKind::failed, {}},
      {R"({"hookEventName":"Stop"})", TaskEventKind::completed, {}},
      {R"({"hook_event_name":"PostInvocation"})", TaskEventKind::progress, {}},
      {R"({"hookEventName":"Other","type":"ask"})", TaskEventKind::waiting, {}},
  };
  for (const auto& c : cases) {
    json f = json::parse(c.file);
    // Added here to keep the rows short; without it and without a hint each row would be refused
    // as an unknown source.
    f["source"] = "antigravity";
    auto e = normalize_hook_payload_source(f, std::nullopt);
    ASSERT_TRUE(e) << c.file;
    EXPECT_EQ(e->kind, c.kind) << c.file;
    EXPECT_EQ(e->summary, c.summary) << c.file;
  }
}

TEST(Normalizer, RefusalsLogTheReason) {
  std::vector<log::Record> records;
  // The sink writes into the local records by reference, so it must be replaced before that vector
  // goes out of scope.
  auto previous = log::set_sink([&](const log::Record& r) { records.push_back(r); });
  // Three ways to end without a usable source: an unreadable name, the name "unknown", and no
  // source at all, each with no hint to fall back on.
  auto a = norm(R"({"source":"nobody"})");
  auto b = norm(R"({"source":"unknown","taskId":"t"})");
  auto c = norm(R"({"taskId":"t"})");
  // Restored before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the capturing sink installed.
  log::set_sink(previous);
  for (auto* r : {&a, &b, &c}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "payload could not be normalized");
  }
  // Fatal on purpose: the lines below index into records and need its entries to exist.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "adapter failed");
  // The cause appears in the log record, while the results above carry only the fixed text.
  EXPECT_EQ(records[0].fields[0].value, "unknown source");
  // A hint stands in for an unreadable source.
  EXPECT_EQ(norm(R"({"source":"nobody"})", TaskSource::zcode)->source, TaskSource::zcode);
}

}  // namespace
}  // namespace quillmoth
