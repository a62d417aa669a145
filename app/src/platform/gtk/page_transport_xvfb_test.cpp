// Replies through the page bridge, small and large: a large body is handed to the page
// apart from its response and arrives whole (multi-byte text included), in the order of
// the calls, for answers and errors alike; a small one still travels in the response.
// Each way is tried: through the web extension, as script pieces, and as script pieces
// after a web process without the extension refused the body.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/util/json_types.h"
#include "base/util/json_writer.h"
#include "display_test_support.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/page_body_buffers.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/page_reply_transport.h"
#include "test_env.h"
#include "requirements.h"

namespace quillmoth::platform::gtk {
namespace {

using testing::run_js;

const char kPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body></body></html>)";

enum class Way { extension, script, refused };

class PageTransportTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    // The build puts the extension where the test program finds it.
    std::optional<std::filesystem::path> extension = find_web_extension_dir();
    ASSERT_TRUE(extension) << "the web extension was not built beside the tests";
    auto d = app_config::generate_app_context(testing::page_assets(kPage));
    ASSERT_TRUE(d) << d.error();
    description_ = std::make_unique<app_config::ApplicationDescription>(std::move(*d));
    GtkShellOptions o;
    o.data_dir = testing::test_root() / "webview";
    if (GetParam() == Way::script) o.web_extension_dir = std::filesystem::path();
    if (GetParam() == Way::refused) {
      // A folder without the library: the web process answers the body's message unhandled.
      o.web_extension_dir = testing::test_root() / "no-extension";
      std::filesystem::create_directories(*o.web_extension_dir);
    }
    auto s = GtkShell::create(*description_, o);
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);
    // "sized": a reply of `count` times `unit`, as an answer or an error. A "raw" answer
    // is a prewritten text holding the characters as they are (the app's own writers
    // escape all but ASCII); with "badByte" the text ends in a byte that is not UTF-8.
    shell_->set_app_command_handler([](const std::string& name, OrderedJson args, const Caller&, Responder r) {
      if (name != "sized") return r(fail("unknown"));
      std::string unit = args.value("unit", std::string("x"));
      std::size_t n = args.value("count", std::size_t{0});
      std::string text;
      text.reserve(unit.size() * n);
      for (std::size_t i = 0; i < n; ++i) text += unit;
      if (args.value("badByte", false)) text += "\xFF";
      if (args.value("error", false)) return r(fail(text));
      if (args.value("raw", false))
        return r(prewritten_json(R"({"count":)" + std::to_string(n) + R"(,"text":")" + text + R"("})"));
      r(OrderedJson{{"text", std::move(text)}, {"count", n}});
    });
    ASSERT_TRUE(shell_->create_configured_windows());
    view_ = shell_->native_webview("main");
    ASSERT_TRUE(testing::wait_loaded(view_));
  }
  void TearDown() override { shell_.reset(); }

  std::unique_ptr<app_config::ApplicationDescription> description_;
  std::unique_ptr<GtkShell> shell_;
  WebKitWebView* view_ = nullptr;
};

TEST_P(PageTransportTest, SmallAndLargeRepliesArriveWholeAndInOrder) {
  const BodyHandOverCounts before = body_hand_over_counts();
  struct Case {
    const char* unit;
    std::size_t count;
    bool raw = false;
  };
  // Below the hand-over size, at it, and far beyond (25 MB); multi-byte text, escaped by
  // the writer or as it is over many pieces whose edges fall inside characters; quotes,
  // backslashes, line breaks and the line separators that end a script line.
  const Case cases[] = {{"a", 10},
                        {"b", kHandOverBodySize},
                        {"é中", 40'000},
                        {"é中", 40'000, true},
                        {"z", 25u << 20},
                        {"é中😀", 700'000},
                        {"é中😀", 700'000, true},
                        {R"('\\\"\n\u2028</script>)", 300'000}};
  for (const Case& c : cases) {
    // The units are written as JSON string contents.
    const std::string unit = OrderedJson::parse(std::string("\"") + c.unit + "\"").get<std::string>();
    const std::string u = OrderedJson(unit).dump(), n = std::to_string(c.count);
    std::string js = "const u = " + u + "; const r = await window.__QUILLMOTH__.invoke('sized', {unit: u, count: " + n +
                     (c.raw ? ", raw: true" : "") + "}); return String(r.count === " + n +
                     " && r.text.length === u.length * r.count && r.text.startsWith(u) && r.text.endsWith(u)" +
                     " && r.text.indexOf(u, u.length * Math.floor(r.count / 2)) === u.length * Math.floor(r.count / 2))";
    EXPECT_EQ(run_js(view_, js), "true") << c.unit << " x " << c.count << (c.raw ? " raw" : "");
  }
  // Several large calls at once resolve each with its own body.
  EXPECT_EQ(run_js(view_, R"(
    const units = ['p', 'q', 'r', 's'];
    const got = await Promise.all(units.map((u, i) => window.__QUILLMOTH__.invoke('sized', {unit: u, count: 100000 + i})));
    return String(got.every((g, i) => g.count === 100000 + i && g.text.length === g.count && g.text[0] === units[i])))"),
            "true");
  // A large error text rejects the call with that text.
  EXPECT_EQ(run_js(view_, R"(
    try { await window.__QUILLMOTH__.invoke('sized', {unit: 'e', count: 200000, error: true}); return 'resolved'; }
    catch (e) { return String(typeof e === 'string' && e.length === 200000); })"),
            "true");
  // An error text with a byte that is not UTF-8 still rejects the call, the byte replaced.
  EXPECT_EQ(run_js(view_, R"(
    try { await window.__QUILLMOTH__.invoke('sized', {unit: 'e', count: 3, error: true, badByte: true}); return 'resolved'; }
    catch (e) { return e; })"),
            "eee\uFFFD");
  // A large prewritten text that is not UTF-8 is not handed over: it travels in the
  // response, which the page reads with the byte replaced.
  EXPECT_EQ(run_js(view_, R"(
    const r = await window.__QUILLMOTH__.invoke('sized', {unit: 'w', count: 100000, raw: true, badByte: true});
    return String(r.count === 100000 && r.text.length === 100001 && r.text.endsWith('w\uFFFD')))"),
            "true");
  // Every large body took the way under test (the extension's answers may still be on
  // their way to the app).
  const std::size_t large = 7 + 4 + 1;  // seven of the cases, the four at once, the error
  testing::pump_until([&] {
    const BodyHandOverCounts now = body_hand_over_counts();
    return now.extension + now.script - before.extension - before.script >= large;
  });
  const BodyHandOverCounts after = body_hand_over_counts();
  if (GetParam() == Way::extension) {
    EXPECT_EQ(after.extension - before.extension, large);
    EXPECT_EQ(after.script, before.script);
  } else {
    EXPECT_EQ(after.script - before.script, large);
    EXPECT_EQ(after.extension, before.extension);
  }
}

// The buffers that carry bodies to the extension: sealed against resizing (the extension
// refuses any other), filled with the body, and the larger of two idle ones is the one
// kept for the next body, whose text then replaces the old one.
TEST(PageBodyBuffers, KeepTheLargerIdleBufferForTheNextBody) {
  auto small = fill_body_buffer("first body");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(std::string_view(small->data, 10), "first body");
  const int seals = ::fcntl(small->fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
  EXPECT_NE(::ftruncate(small->fd, 0), 0);

  const std::string large((3u << 20) + 1, 'L');
  auto big = fill_body_buffer(large);  // the small one is still out: a new one
  ASSERT_TRUE(big) << big.error();
  EXPECT_GE(big->capacity, large.size());
  EXPECT_NE(big->data, small->data);
  give_back_body_buffer(*big);
  give_back_body_buffer(*small);  // smaller than the idle one: let go

  auto next = fill_body_buffer("second");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->data, big->data);
  EXPECT_EQ(std::string_view(next->data, 7), "secondL");
  release_body_buffer(*next);
}

INSTANTIATE_TEST_SUITE_P(Ways, PageTransportTest, ::testing::Values(Way::extension, Way::script, Way::refused),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           return info.param == Way::extension ? "Extension"
                                  : info.param == Way::script  ? "Script"
                                                               : "Refused";
                         });

}  // namespace
}  // namespace quillmoth::platform::gtk
