/*
 * Pins the bridge's command-line contract: which arguments are accepted, what falls back to a
 * default, and the exact line printed for a hook. Both functions are called directly with tables
 * of inputs, so no process is started. Failure messages print the arguments or names of the case
 * that broke.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmoth::bridge {
namespace {

// The two literals join to 91 + 16 = 107 characters; losing the space at their seam would give
// 106.
TEST(CommandLine, UsageTextIsExact) {
  EXPECT_EQ(kUsage.size(), 107u);
}

TEST(CommandLine, RefusesAnythingButEmitFirst) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"Emit"}, {"--source", "codex", "emit"}, {"emit2"}, {""}};
  for (const auto& args : cases) {
    auto r = parse_command_line(args);
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(args);
    EXPECT_EQ(r.error(), kUsage);
  }
}

// An option takes the next word even if it looks like an option: in "emit --event --source codex"
// the event is "--source", yet the source is still "codex". An option at the very end has no word
// and leaves the default.
TEST(CommandLine, SourceAndEventAreTheWordsAfterTheirFirstOption) {
  struct Case {
    std::vector<std::string> args;
    std::string source;
    std::optional<std::string> event;
  };
  const Case cases[] = {
      {{"emit"}, "unknown", std::nullopt},
      {{"emit", "--source"}, "unknown", std::nullopt},
      {{"emit", "--source", "cursor", "--source", "codex"}, "cursor", std::nullopt},
      {{"emit", "--event", "--source", "codex"}, "codex", "--source"},
      {{"emit", "--source", "", "--event", "task.completed"}, "", "task.completed"},
      {{"emit", "--event"}, "unknown", std::nullopt},
      {{"emit", "extra", "--source", "any text", "words"}, "any text", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_command_line(c.args);
    ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r->source, c.source) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r->event_type, c.event) << ::testing::PrintToString(c.args);
  }
}

// The prompt answer does not depend on the source, so antigravity gets it too.
TEST(HookAnswer, DependsOnHookNameAndSourceExactly) {
  struct Case {
    std::string source, hook, answer;
  };
  const Case cases[] = {
      {"codex", "UserPromptSubmit", R"({"continue":true})"},
      {"gemini-cli", "user_prompt_submit", R"({"continue":true})"},
      {"cursor", "beforeSubmitPrompt", R"({"continue":true})"},
      {"antigravity", "UserPromptSubmit", R"({"continue":true})"},
      {"codex", "userpromptsubmit", "{}"},
      {"antigravity", "Stop", R"({"decision":"allow"})"},
      {"antigravity", "stop", "{}"},
      {"Antigravity", "Stop", "{}"},
      {"codex", "Stop", "{}"},
      {"codex", "", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_answer(c.source, c.hook), c.answer) << c.source << "/" << c.hook;
}

}  // namespace
}  // namespace quillmoth::bridge
