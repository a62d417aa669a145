#include "ipc/command_dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "base/util/json_types.h"
#include "seams/app_handle.h"
#include "test_services.h"
#include "usage/usage_status.h"
#include "failure_text.h"
#include "recording_event_sink.h"

namespace quillmoth {
namespace {
using namespace args;

// `value` is a success's value or a failure's text; `sent` is what the responder got.
struct Reply {
  bool ok = false;
  OrderedJson value;
  OrderedJson sent;
  // Counts calls of the responder, so that a second reply to one request can be noticed.
  int count = 0;
};

// The members are built in the order written, and the order matters: the dispatcher takes the
// application handle, the states and the pool, so those three must exist before it.
struct Fixture {
  testing::TestServices services;
  TaskPool& pool = services.pool;
  AppHandle app{services.services};
  SharedStates& states = app.states();
  CommandDispatcher d{&app, states, pool};
  int calls = 0;

  Fixture() {
    d.add_sync("resize_pinned_panel", [this](AppHandle&, double w, double h) {
      // Counts runs of the command itself, which shows whether a failed argument stopped the call
      // before it got here.
      ++calls;
      return OrderedJson{{"width", w}, {"height", h}};
    }, App{}, Required<double>{"width"}, Required<double>{"height"});
    d.add_sync("list_tasks", [](AppHandle&) { return OrderedJson::array(); }, App{});
    d.add_sync("voice_cancel", [](std::optional<uint64_t> id) -> Result<std::string> {
      // Session 7 stands for a command that fails after its arguments were read correctly, so its
      // text carries no "invalid args" prefix.
      if (id && *id == 7) return fail("会话已结束");
      return id ? std::to_string(*id) : "none";
    }, Optional<uint64_t>{"sessionId"});
    // With no parameters there is nothing to read, and the error's own kind goes through to_reply
    // unchanged.
    d.add_sync("task_detail", []() -> Status { return fail(ErrorKind::not_found, "任务不存在"); });
    d.add_sync("throws", []() -> Status { throw std::runtime_error("boom"); });
    d.add_sync("voice_copy_and_dismiss", [](std::optional<std::string> t) { return t.value_or("<none>"); },
               Optional<std::string>{"text"});
    d.add_sync("save_usage_share_image", [](std::string name, std::vector<uint8_t> bytes) {
      return name + ":" + std::to_string(bytes.size());
    }, Required<std::string>{"fileName"}, Required<std::vector<uint8_t>>{"bytes"});
    // A function returning nothing takes the void branch of make_body and replies with null.
    d.add_sync("mark_read", [](AppHandle&, std::string) {}, App{}, Required<std::string>{"taskId"});
    d.add_sync("with_state", [](std::shared_ptr<UsageStatus> s) { return s->list()[1].message; },
               State<UsageStatus>{"state", &SharedStates::usage_status});
    d.add_async("priced_usage_months", [](AppHandle&, std::vector<std::string> months) {
      return OrderedJson(months);
    }, App{}, Required<std::vector<std::string>>{"months"});
  }

  Reply call(const std::string& name, std::variant<OrderedJson, std::vector<uint8_t>> payload, bool* found = nullptr) {
    auto reply = std::make_shared<Reply>();
    std::promise<void> done;
    auto fut = done.get_future();
    // A promise can only be moved, while the std::function holding the responder needs a callable
    // that can be copied, so the promise goes behind a shared pointer.
    auto shared_done = std::make_shared<std::promise<void>>(std::move(done));
    InvokeRequest req{name, std::move(payload), "main", [reply, shared_done](bool ok, OrderedJson v) {
                        reply->ok = ok;
                        reply->sent = v;
                        reply->value = testing::value_or_failure_text(ok, std::move(v));
                        // Setting a promise twice throws, so only the first reply sets it and
                        // later ones are just counted.
                        if (++reply->count == 1) shared_done->set_value();
                      }};
    bool recognised = d.dispatch(std::move(req));
    if (found) *found = recognised;
    // An unrecognised name gets no reply from the dispatcher, so waiting for one here would hang
    // the test.
    if (recognised) fut.wait();
    // The first reply may wake this thread while the pool task is still running. Waiting for the
    // pool lets a second reply be counted before the result is copied.
    pool.wait_idle();
    return *reply;
  }
};

TEST(CommandDispatcher, MatchesWholeNamesExactly) {
  Fixture f;
  // These differ from list_tasks by case, a trailing space, a cut end, an extra letter and being
  // empty, and none may match.
  for (std::string name : {"List_tasks", "list_tasks ", "list", "list_tasksx", ""}) {
    // Starts as true so that the false expected below has to come from dispatch.
    bool found = true;
    f.call(name, OrderedJson::object(), &found);
    EXPECT_FALSE(found) << name;
  }
  EXPECT_EQ(command_not_found_text("list"), "Command list not found");
  bool found = false;
  // The payload's "app" key must have no effect, because App takes the handle from the dispatcher
  // and does not look in the payload. Unknown keys such as "extra" are ignored.
  auto r = f.call("list_tasks", OrderedJson{{"app", 5}, {"extra", true}}, &found);
  EXPECT_TRUE(found);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, OrderedJson::array());
}

// Each row gives a payload with its value or full error text. Integers are accepted where f64 is
// expected, as width 360 shows, but 2.5 is refused for u64. Session 0 gives "0" while an absent or
// null one gives "none", so zero is not mistaken for no value. Bytes 255 and 256 lie on either
// side of the upper limit.
TEST(CommandDispatcher, ArgumentReadingTable) {
  struct Case {
    const char* command;
    OrderedJson payload;
    bool ok;
    OrderedJson value;
  } cases[] = {
      {"resize_pinned_panel", {{"width", 360}, {"height", 120.5}}, true, {{"width", 360.0}, {"height", 120.5}}},
      {"resize_pinned_panel", {{"height", 1}},
       false,
       "invalid args `width` for command `resize_pinned_panel`: command resize_pinned_panel missing required key width"},
      // Both missing: only the first in order is reported.
      {"resize_pinned_panel", OrderedJson::object(),
       false,
       "invalid args `width` for command `resize_pinned_panel`: command resize_pinned_panel missing required key width"},
      {"resize_pinned_panel", {{"width", "wide"}, {"height", 1}},
       false,
       "invalid args `width` for command `resize_pinned_panel`: invalid type: string \"wide\", expected f64"},
      // A required key sent as null is a value of the wrong type, not a missing key.
      {"mark_read", {{"taskId", nullptr}},
       false,
       "invalid args `taskId` for command `mark_read`: invalid type: null, expected a string"},
      {"voice_cancel", OrderedJson::object(), true, "none"},
      {"voice_cancel", {{"sessionId", nullptr}}, true, "none"},
      {"voice_cancel", {{"sessionId", 0}}, true, "0"},
      {"voice_cancel", {{"sessionId", -1}},
       false,
       "invalid args `sessionId` for command `voice_cancel`: invalid value: integer `-1`, expected u64"},
      {"voice_cancel", {{"sessionId", 2.5}},
       false,
       "invalid args `sessionId` for command `voice_cancel`: invalid type: floating point `2.5`, expected u64"},
      {"voice_cancel", {{"sessionId", 7}}, false, "会话已结束"},
      {"voice_copy_and_dismiss", {{"text", "你好"}}, true, "你好"},
      {"save_usage_share_image", {{"fileName", "a.png"}, {"bytes", {1, 2, 255}}}, true, "a.png:3"},
      {"save_usage_share_image", {{"fileName", "a.png"}, {"bytes", {1, 256}}},
       false,
       "invalid args `bytes` for command `save_usage_share_image`: invalid value: integer `256`, expected u8"},
  };
  Fixture f;
  for (const auto& c : cases) {
    auto r = f.call(c.command, c.payload);
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.payload.dump();
    EXPECT_EQ(r.value, c.value) << c.command << " " << c.payload.dump();
    EXPECT_EQ(r.count, 1);
  }
}

// A failure reaches the page as its kind and its text, whichever way the command failed.
TEST(CommandDispatcher, FailuresReplyWithTheirKindAndText) {
  struct Case {
    const char* command;
    OrderedJson payload;
    OrderedJson sent;
  };
  // Argument failures have kind "other" because read_one keeps only the error's text, while the
  // not_found that task_detail returns itself is preserved. The width row also leaves out height,
  // which goes unreported because reading stops at width.
  const Case cases[] = {
      {"task_detail", OrderedJson::object(), OrderedJson{{"kind", "not_found"}, {"text", "任务不存在"}}},
      {"voice_cancel", {{"sessionId", 7}}, OrderedJson{{"kind", "other"}, {"text", "会话已结束"}}},
      {"resize_pinned_panel", {{"width", "x"}},
       OrderedJson{{"kind", "other"},
                   {"text", "invalid args `width` for command `resize_pinned_panel`: invalid type: string \"x\", expected f64"}}},
      {"throws", OrderedJson::object(), OrderedJson{{"kind", "other"}, {"text", "内部错误：boom"}}},
  };
  Fixture f;
  for (const auto& c : cases) {
    auto r = f.call(c.command, c.payload);
    EXPECT_FALSE(r.ok) << c.command;
    // Comparing the dumped text makes the order of the keys part of the check.
    EXPECT_EQ(r.sent.dump(), c.sent.dump()) << c.command;  // the kind first, then the text
  }
}

TEST(CommandDispatcher, BytesPayloadFailsAtFirstPayloadKeyOnly) {
  Fixture f;
  // App comes first and reads without touching the payload, so the failure names width, the first
  // parameter that calls lookup.
  auto r = f.call("resize_pinned_panel", std::vector<uint8_t>{1, 2});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "invalid args `width` for command `resize_pinned_panel`: command resize_pinned_panel expected a value for "
            "key width but the IPC call used a bytes payload");
  EXPECT_EQ(f.calls, 0);
  // This command takes only the injected handle, so nothing looks into the bytes and it succeeds.
  auto r2 = f.call("list_tasks", std::vector<uint8_t>{1});
  EXPECT_TRUE(r2.ok);
}

TEST(CommandDispatcher, AsyncRepliesFromPoolAndStatesMustBeRegistered) {
  Fixture f;
  auto ok = f.call("priced_usage_months", OrderedJson{{"months", {"2025-01", "2025-02"}}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, OrderedJson({"2025-01", "2025-02"}));
  // One element of the wrong type fails the whole list, and the message describes that element,
  // the integer 3, not the list.
  auto bad = f.call("priced_usage_months", OrderedJson{{"months", {"2025-01", 3}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid args `months` for command `priced_usage_months`: invalid type: integer `3`, expected a string");

  auto missing = f.call("with_state", OrderedJson::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("`with_state`"), std::string::npos);
  auto status = std::make_shared<UsageStatus>();
  status->update("grok-cli", "error", "42");
  // The command was registered while this slot was empty. State reads the slot at each call, so
  // filling it now is enough for the next request to succeed.
  f.states.usage_status.put(status);
  EXPECT_EQ(f.call("with_state", OrderedJson::object()).value, "42");
}

}  // namespace
}  // namespace quillmoth
