/*
 * Checks the text helpers at their limits, then the Codex work helpers for thread bindings,
 * activity events and conversation links. Expected values are written out in full, so a change to
 * a limit, a label or an event id format shows up here.
 */
#include "tasks/task_text.h"

#include <gtest/gtest.h>

#include "tasks/task_codex_work.h"

namespace quillmoth {
namespace {

// `n` counts units, not bytes: 160 times "中" is 480 bytes.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(CleanDisplayText, StripsTrimsAndCutsByScalarValue) {
  // The cases show the order of the steps. Control characters vanish without leaving a space
  // ("two\nlines" becomes "twolines"), trimming comes next, and the cut comes last, so its result
  // may end in a space.
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \x01\x7f \u0085\u00a0", std::nullopt},
      {"two\nlines", "twolines"},
      {"tab\there\u009f", "tabhere"},
      {"  padded  ", "padded"},
      {repeat("a", 161), repeat("a", 160)},
      {repeat("a", 160), repeat("a", 160)},
      {repeat("中", 160), repeat("中", 160)},
      {repeat("中", 161), repeat("中", 160)},
      // Cut after 160 scalars, without a second trim.
      {repeat("a", 159) + " b", repeat("a", 159) + " "},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_display_text(c.in), c.out) << c.in.value_or("<none>");
  using namespace std::string_view_literals;
  // The sv suffix keeps the text whole past its NUL byte, where a plain C string would end after
  // "a". U+00A0 survives because it is white space, not a control character, and nothing is
  // trimmed here.
  EXPECT_EQ(strip_control_chars("a\0b\u001fc\u00a0"sv), std::string("abc\u00a0"));
}

TEST(TruncateForLog, KeepsShortTextsAndCutsLongOnesByCharacter) {
  EXPECT_EQ(truncate_for_log(repeat("x", 80)), repeat("x", 80));
  EXPECT_EQ(truncate_for_log(repeat("x", 81)), repeat("x", 40) + "…");
  // 27 Chinese characters are 81 bytes: over the byte limit, cut at 40 characters = all.
  EXPECT_EQ(truncate_for_log(repeat("中", 27)), repeat("中", 27) + "…");
  // 50 characters are 150 bytes, over the limit, and here the cut at 40 does shorten the text.
  EXPECT_EQ(truncate_for_log(repeat("中", 50)), repeat("中", 40) + "…");
}

TEST(ParseAdapterSource, AcceptsTheNineAgentsExactly) {
  for (TaskSource s : kAdapterSources) EXPECT_EQ(parse_adapter_source(task_source_text(s)), s);
  for (const char* bad : {"unknown", "Codex", "", "grok_cli", " codex"}) {
    auto r = parse_adapter_source(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "unknown source");
  }
}

TEST(CodexWorkStandIns, BindingLookupAndActivityEvents) {
  CodexWorkLiveState none;
  EXPECT_FALSE(lookup_codex_thread_binding(none, "k"));
  CodexWorkLiveState state;
  state.thread_bindings.emplace();
  (*state.thread_bindings)["k"] = "thread";
  // The binding is stored under the bare key and must be found with or without the
  // "local-chatgpt:" prefix.
  EXPECT_EQ(lookup_codex_thread_binding(state, "local-chatgpt:k"), "thread");
  EXPECT_EQ(lookup_codex_thread_binding(state, "k"), "thread");
  EXPECT_FALSE(lookup_codex_thread_binding(state, "other"));

  // A local id gives a fixed title and no link, while a plain thread id gives a link and no title.
  // The last argument chooses between the start and the end event.
  auto local = codex_work_activity_event("codex-work-local:abc", "g1", "t", false);
  EXPECT_EQ(local.event_id, "codex-work-activity:codex-work-local:abc:g1:start");
  EXPECT_EQ(local.kind, TaskEventKind::started);
  EXPECT_EQ(local.title, "ChatGPT Work 对话");
  EXPECT_FALSE(local.deep_link);
  EXPECT_EQ(local.session_id, "codex-work-local:abc");
  auto thread = codex_work_activity_event("abc", "g1", "t", true);
  EXPECT_EQ(thread.event_id, "codex-work-activity:abc:g1:end");
  EXPECT_EQ(thread.kind, TaskEventKind::activity_ended);
  EXPECT_EQ(thread.deep_link, "https://chatgpt.com/c/abc");
  EXPECT_FALSE(thread.title);
  EXPECT_TRUE(is_chatgpt_conversation_link(*thread.deep_link, "abc"));
  // Near misses: another scheme, another host, a user part, and an id one letter too long or too
  // short.
  for (const char* other : {"http://chatgpt.com/c/abc", "https://chatgpt.com/c/abcd",
                            "https://evil.com/c/abc", "https://chatgpt.com.evil.com/c/abc",
                            "https://user@chatgpt.com/c/abc", "https://chatgpt.com/c/ab"}) {
    EXPECT_FALSE(is_chatgpt_conversation_link(other, "abc")) << other;
  }
  // Scheme and host ignore letter case, and a query after the id does not matter.
  EXPECT_TRUE(is_chatgpt_conversation_link("HTTPS://ChatGPT.com/c/abc?model=x", "abc"));
}

}  // namespace
}  // namespace quillmoth
