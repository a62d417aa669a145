/*
 * Checks payload parsing on its own, then whole hook calls run inside the test process. Each call
 * gets its payload through a pipe and a clock with fixed time and process number, so file names
 * and event text can be compared exactly. The fixture's helpers then look at the default inbox to
 * see whether an event was written and what it holds. Cases that share one test clear the inbox
 * first when they count files.
 */
#include "run_emit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "bridge_test_support.h"
#include "settings/settings_cache_dir_cases.h"
#include "command_line.h"

namespace quillmoth::bridge {
namespace {

// This instant is 2025-01-02T03:04:06.123Z; the bare-event test expects it both in that form and
// as the plain number in the file name.
std::uint64_t fixed_ms() { return 1735787046123ull; }
std::uint32_t fixed_pid() { return 77; }
const Clock kFixed{&fixed_ms, &fixed_pid};

const std::string kBom = "\xEF\xBB\xBF";

TEST(ParsePayload, TrimsWhiteSpaceAndLeadingMarksBeforeParsing) {
  struct Case {
    std::string text;
    std::optional<std::string> error_start;  // none: parses to an object
  };
  // The order of the clean-up shows in these rows: outer white space goes first, then the leading
  // marks, and there is no second round. A mark, a space, another mark and "{}" therefore reach
  // the parser as a space and a mark, which is an error at column 2. A mark followed by a space
  // and an object still parses, because JSON allows that space. The wide space U+3000 and the
  // no-break space U+00A0 count as white space too.
  const Case cases[] = {
      {"", std::nullopt},
      {" \n\t\xE3\x80\x80 ", std::nullopt},
      {kBom + kBom, std::nullopt},
      {" " + kBom + "\n", std::nullopt},
      {kBom + kBom + "{\"a\":1}", std::nullopt},
      {" \n" + kBom + "{\"a\":1}\xC2\xA0", std::nullopt},
      {kBom + " {\"a\":1}", std::nullopt},
      {kBom + " " + kBom + "{}", "stdin json: parse error at line 1, column 2"},
      {"[]", "stdin json must be an object"},
      {"\"text\"", "stdin json must be an object"},
      {"12", "stdin json must be an object"},
      {"null", "stdin json must be an object"},
      {"true", "stdin json must be an object"},
      {"{\"a\":1} {}", "stdin json: parse error at line 1, column 9"},
      {"{\n  \"a\": x}", "stdin json: parse error at line 2, column"},
      {"{\"a\":1,}", "stdin json: parse error"},
      {"{'a':1}", "stdin json: parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_payload(c.text);
    if (!c.error_start) {
      EXPECT_TRUE(r.has_value() && r->is_object()) << ::testing::PrintToString(c.text) << " " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.text);
      EXPECT_TRUE(r.error().starts_with(*c.error_start)) << r.error();
    }
  }
}

TEST(ParsePayload, NestingIsLimitedTo127Levels) {
  auto nested = [](int levels) {
    // The object is the first level, so one bracket fewer than `levels` is added: 127 levels are
    // one object and 126 arrays.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_payload(nested(127)).has_value());
  auto deep = parse_payload(nested(128));
  ASSERT_FALSE(deep.has_value());
  // The text before the brackets takes 5 columns. The 127th bracket opens level 128 and stands at
  // column 5 + 127 = 132, so the error points at the first bracket that is too deep.
  EXPECT_EQ(deep.error(), "stdin json: parse error at line 1, column 132: nesting deeper than 127 levels");
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_payload("{\"a\":\"" + std::string(500, '[') + "\"}").has_value());
  // Millions of brackets are refused without building them.
  EXPECT_FALSE(parse_payload(std::string(4'000'000, '[')).has_value());
}

TEST(ParsePayload, TheLastOfRepeatedKeysCounts) {
  EXPECT_EQ(parse_payload(R"({"a":1,"a":2})").value()["a"], 2);
}

// Runs the bridge body in this process with `input` on a pipe for standard input.
class RunEmitTest : public test_support::IsolatedTest {
 protected:
  // Returns what run_emit returned; `unread`, when given, receives the bytes it left in the pipe,
  // which shows whether standard input was touched.
  std::expected<EmitOutput, std::string> run(std::vector<std::string> args, const std::string& input,
                                             std::string* unread = nullptr) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Nothing reads yet, so the whole input has to fit in the pipe's buffer, or this write would
    // wait forever. The write end is closed afterwards because the payload reader stops only at
    // end of file.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    auto r = run_emit(args, fds[0], kFixed);
    if (unread) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) unread->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    return r;
  }
  std::vector<std::filesystem::path> inbox() const { return test_support::files_in(default_inbox()); }
  // A wrong file count is recorded without stopping the test, so an empty inbox has to give a null
  // value here instead of indexing an empty list.
  Json only_event() const {
    auto files = inbox();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? Json() : Json::parse(test_support::read_file(files[0]));
  }
};

TEST_F(RunEmitTest, UsageErrorComesBeforeStandardInputIsRead) {
  std::string unread;
  // The command word is matched with its case, so "Emit" is a usage error although the other
  // arguments are fine.
  auto r = run({"Emit", "--source", "codex"}, "{}", &unread);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kUsage);
  EXPECT_EQ(unread, "{}");
  EXPECT_TRUE(inbox().empty());
}

TEST_F(RunEmitTest, WordsThatAreNotTextAreRefusedBeforeAnyFile) {
  // The byte FF cannot occur in UTF-8, and C3 opens a two-byte character whose second byte is
  // missing. One row spoils the source and the other the event type, as each is checked
  // separately.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"emit", "--source", "co\xFF"},
                                               std::vector<std::string>{"emit", "--event", "\xC3"}}) {
    auto r = run(args, "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "--source and --event must be valid UTF-8");
  }
  EXPECT_TRUE(inbox().empty());
}

TEST_F(RunEmitTest, EmptyInputWritesTheBareEventAndAnswersEmpty) {
  auto r = run({"emit", "--event", "session.start"}, kBom + " \n");
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string path = (default_inbox() / "1735787046123-f-1735787046123-77.json").string();
  EXPECT_EQ(r->stderr_line, "quillmoth-bridge: wrote " + path);
  EXPECT_EQ(r->answer, "{}");
  // The whole file is compared, which pins the two-space indent, the members in byte order of
  // their keys, the source "unknown" when none is named, and the absence of a final line break.
  EXPECT_EQ(test_support::read_file(path),
            "{\n"
            "  \"eventId\": \"evt-1735787046123-77\",\n"
            "  \"occurredAt\": \"2025-01-02T03:04:06.123Z\",\n"
            "  \"schemaVersion\": 1,\n"
            "  \"source\": \"unknown\",\n"
            "  \"type\": \"session.start\"\n"
            "}");
}

TEST_F(RunEmitTest, CursorWithHookEventNameIsGrok) {
  struct Case {
    std::string source, payload, expected_source;
  };
  // The presence of "hookEventName" decides, not its value, so null is enough. The source is
  // compared with its case, so "Cursor" stays as it was given.
  const Case cases[] = {
      {"cursor", R"({"hookEventName":null})", "grok-cli"},
      {"cursor", R"({"hookEventName":"Notification"})", "grok-cli"},
      {"cursor", R"({"hook_event_name":"Notification"})", "cursor"},
      {"Cursor", R"({"hookEventName":"Notification"})", "Cursor"},
  };
  for (const auto& c : cases) {
    // only_event expects a single file, so the event of the previous case has to go first.
    std::filesystem::remove_all(default_inbox());
    auto r = run({"emit", "--source", c.source}, c.payload);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(only_event()["source"], c.expected_source) << c.payload;
  }
}

TEST_F(RunEmitTest, GrokShutdownStopsLeaveNoEvent) {
  struct Case {
    std::string source, payload;
    bool writes;
  };
  // The hook name is compared without regard to case, but the reason must be exactly one of the
  // two words and a string. The "cursor" row shows that the source is changed to "grok-cli" before
  // this check, while "codex" with the same payload still writes its event.
  const Case cases[] = {
      {"grok-cli", R"({"hook_event_name":"STOP","reason":"channel_closed"})", false},
      {"grok-cli", R"({"hookEventName":"stop","reason":"shutdown"})", false},
      {"cursor", R"({"hookEventName":"Stop","reason":"shutdown"})", false},
      {"grok-cli", R"({"hook_event_name":"Stop","reason":"Shutdown"})", true},
      {"grok-cli", R"({"hook_event_name":"Stop"})", true},
      {"grok-cli", R"({"hook_event_name":"Stop","reason":["shutdown"]})", true},
      {"grok-cli", R"({"hook_event_name":"Stopped","reason":"shutdown"})", true},
      {"codex", R"({"hook_event_name":"Stop","reason":"channel_closed"})", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(default_inbox());
    auto r = run({"emit", "--source", c.source, "--event", "task.completed"}, c.payload);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(!inbox().empty(), c.writes) << c.source << " " << c.payload;
    if (!c.writes) {
      EXPECT_EQ(r->answer, "{}");
      EXPECT_EQ(r->stderr_line, "");
    }
  }
}

TEST_F(RunEmitTest, AnswerFollowsTheEventsHookName) {
  struct Case {
    std::string source, payload, answer;
  };
  // "hook_event_name" takes precedence when both spellings are there. Even the number 5 under it
  // keeps "hookEventName" from being used, so the answer stays "{}".
  const Case cases[] = {
      {"codex", R"({"hook_event_name":"UserPromptSubmit"})", R"({"continue":true})"},
      {"antigravity", R"({"hookEventName":"Stop"})", R"({"decision":"allow"})"},
      {"codex", R"({"hook_event_name":"Stop","hookEventName":"UserPromptSubmit"})", "{}"},
      {"codex", R"({"hook_event_name":5,"hookEventName":"UserPromptSubmit"})", "{}"},
      {"cursor", R"({"hookEventName":"beforeSubmitPrompt"})", R"({"continue":true})"},
  };
  for (const auto& c : cases) {
    auto r = run({"emit", "--source", c.source}, c.payload);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->answer, c.answer) << c.payload;
  }
}

TEST_F(RunEmitTest, EventsGoToTheConfiguredCacheDirectory) {
  // The test does not make this folder itself; the run has to create what is missing down to
  // "inbox".
  const auto cache = root() / "elsewhere" / "cache";
  test_support::write_file(app_dir() / "settings.json",
                           settings_cases::settings_file(",\"cacheDirectory\":\"" + cache.string() + "\""));
  auto r = run({"emit", "--source", "codex"}, R"({"prompt":"  Ship it  "})");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto files = test_support::files_in(cache / "inbox");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Json::parse(test_support::read_file(files[0]))["title"], "Ship it");
  EXPECT_TRUE(inbox().empty());
}

}  // namespace
}  // namespace quillmoth::bridge
