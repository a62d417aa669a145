// The scripts that hand a large reply to a page, run in a bare script engine: whatever the
// body holds, the pieces the page receives join to exactly that body, and only the last
// piece says so.
#include "platform/gtk/page_reply_transport.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

namespace quillmoth::platform::gtk {
namespace {

// Runs the scripts against a recording __QUILLMOTH_BODY__ and returns what it saw:
// "<id>|<joined pieces>|<flags of the pieces, t or f>", or the engine's complaint.
std::string run_in_engine(const std::vector<std::string>& scripts) {
  JSCContext* ctx = jsc_context_new();
  auto eval = [&](const std::string& src) {
    JSCValue* v = jsc_context_evaluate(ctx, src.data(), static_cast<gssize>(src.size()));
    std::string out;
    if (JSCException* e = jsc_context_get_exception(ctx)) {
      out = std::string("EXCEPTION ") + jsc_exception_get_message(e);
      jsc_context_clear_exception(ctx);
    } else if (jsc_value_is_string(v)) {
      char* t = jsc_value_to_string(v);
      out = t;
      g_free(t);
    }
    g_object_unref(v);
    return out;
  };
  eval(R"(var window = globalThis; var seen = {ids: [], text: '', flags: ''};
    window.__QUILLMOTH_BODY__ = (id, piece, last) => { seen.ids.push(id); seen.text += piece; seen.flags += last === true ? 't' : 'f'; };)");
  std::string result;
  for (const auto& s : scripts) {
    if (std::string e = eval(s); !e.empty()) result = e;
  }
  if (result.empty()) result = eval("[...new Set(seen.ids)].join(',') + '|' + seen.text + '|' + seen.flags");
  g_object_unref(ctx);
  return result;
}

TEST(PageReplyTransport, PiecesJoinToTheBodyWhateverItHolds) {
  struct Case {
    std::string body;
    std::size_t piece;
    std::string flags;
  };
  const Case cases[] = {
      {"", 4, "t"},
      {R"({"a":"it's \"q\" \\ back"})", 1 << 20, "t"},
      // Quotes, backslashes and escapes on the piece edges.
      {R"('\\'\\''\\)", 2, "fffft"},
      // Control characters, a raw line and paragraph separator, and bytes that a literal
      // would end at or read as an escape.
      {std::string("a\nb\rc\td\x01" "e\x7f" "f\xe2\x80\xa8g\xe2\x80\xa9h\\u0041\\x41\\0</script>", 38), 5, ""},
      // Multi-byte characters never split, even with pieces smaller than one character.
      {"é中文😀x", 3, "fffft"},
      {"中文", 1, "ft"},
  };
  for (const Case& c : cases) {
    std::string got = run_in_engine(body_hand_over_scripts("7", c.body, c.piece));
    std::string want = "7|" + c.body + "|";
    ASSERT_TRUE(got.starts_with(want)) << got;
    if (!c.flags.empty()) {
      EXPECT_EQ(got.substr(want.size()), c.flags) << c.body;
    }
    EXPECT_TRUE(got.ends_with("t")) << got;
    EXPECT_EQ(got.find('t', want.size()), got.size() - 1) << "only the last piece is the last: " << got;
  }
}

TEST(PageReplyTransport, ALargeBodyGoesInPiecesOfTheSetSize) {
  std::string body(3 * kBodyPieceSize + 10, 'x');
  auto scripts = body_hand_over_scripts("12", body);
  ASSERT_EQ(scripts.size(), 4u);
  for (const auto& s : scripts) EXPECT_LE(s.size(), kBodyPieceSize + 100);
  EXPECT_EQ(run_in_engine(scripts), "12|" + body + "|ffft");
}

}  // namespace
}  // namespace quillmoth::platform::gtk
