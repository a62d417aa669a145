// Replies through the page bridge, small and large: a large body is handed to the page
// apart from its response and arrives whole (multi-byte text included), in the order of
// the calls, for answers and errors alike; a small one still travels in the response.
// Each way is tried: through the web extension, as script pieces, and as script pieces
// after a web process without the extension refused the body.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/util/json_types.h"
#include "base/util/json_writer.h"
#include "display_test_support.h"
#include "gtk_shell_testing.h"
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

  BodyHandOverCounts counts() const { return testing::body_hand_over_counts(*shell_); }

  std::unique_ptr<app_config::ApplicationDescription> description_;
  std::unique_ptr<GtkShell> shell_;
  WebKitWebView* view_ = nullptr;
};

TEST_P(PageTransportTest, SmallAndLargeRepliesArriveWholeAndInOrder) {
  const BodyHandOverCounts before = counts();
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
    catch (e) { return String(e.kind === 'other' && e.text.length === 200000); })"),
            "true");
  // An error text with a byte that is not UTF-8 still rejects the call, the byte replaced.
  EXPECT_EQ(run_js(view_, R"(
    try { await window.__QUILLMOTH__.invoke('sized', {unit: 'e', count: 3, error: true, badByte: true}); return 'resolved'; }
    catch (e) { return e.text; })"),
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
    const BodyHandOverCounts now = counts();
    return now.extension + now.script - before.extension - before.script >= large;
  });
  const BodyHandOverCounts after = counts();
  if (GetParam() == Way::extension) {
    EXPECT_EQ(after.extension - before.extension, large);
    EXPECT_EQ(after.script, before.script);
  } else {
    EXPECT_EQ(after.script - before.script, large);
    EXPECT_EQ(after.extension, before.extension);
  }
}

// A body the page's receiver does not take (here it throws once, as on a page out of
// memory): through the extension, the app sends it again as script pieces and the call
// resolves; as script pieces, the rest of its pieces are let go and the call fails with
// the error the view shows. Either way the next large reply arrives as usual.
TEST_P(PageTransportTest, ABodyThePageDoesNotTakeIsSentAgainOrFailsTheCall) {
  const BodyHandOverCounts before = counts();
  EXPECT_EQ(run_js(view_, R"(
    const get = Map.prototype.get;
    let armed = true;
    Map.prototype.get = function (key) {
      if (armed) { armed = false; throw new Error('refused'); }
      return get.call(this, key);
    };
    let out;
    try {
      const r = await window.__QUILLMOTH__.invoke('sized', {unit: 'k', count: 2500000});
      out = String(r.count === 2500000 && r.text.length === 2500000 && r.text.endsWith('k'));
    } catch (e) { out = 'rejected: ' + e; }
    Map.prototype.get = get;
    return armed ? 'never refused' : out;)"),
            GetParam() == Way::extension ? "true" : "rejected: " + std::string(kBodyNotDelivered));
  EXPECT_EQ(counts().script - before.script, 1u);
  EXPECT_EQ(counts().extension, before.extension);
  EXPECT_EQ(run_js(view_, R"(
    const r = await window.__QUILLMOTH__.invoke('sized', {unit: 'n', count: 300000});
    return String(r.text.length === 300000 && r.text.endsWith('n')))"),
            "true");
}

// The memfds that carry bodies to the extension: exactly the body, and nobody who holds
// the descriptor (the web process keeps one) can change it, resize it or lift the seals.
TEST(PageBodyBuffers, ABodyIsSealedInAMemfdOfItsOwnSize) {
  for (const std::string& body : {std::string(), std::string("{\"a\":1}"), std::string((3u << 20) + 7, 'L')}) {
    auto fd = seal_body(body);
    ASSERT_TRUE(fd) << fd.error();
    struct stat st{};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), body.size());
    const int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    EXPECT_EQ(::fcntl(fd->get(), F_GET_SEALS) & all, all);

    // What a web process could try with the descriptor it keeps.
    EXPECT_LT(::pwrite(fd->get(), "X", 1, 0), 0);
    if (!body.empty()) EXPECT_NE(::ftruncate(fd->get(), 0), 0);
    EXPECT_NE(::ftruncate(fd->get(), static_cast<off_t>(body.size()) + 4096), 0);
    EXPECT_NE(::fcntl(fd->get(), F_ADD_SEALS, 0), 0) << "the seals are sealed";
    if (!body.empty()) {
      EXPECT_EQ(::mmap(nullptr, body.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0), MAP_FAILED);
    }

    auto view = SealedBodyView::map(fd->get(), body.size());
    ASSERT_TRUE(view) << view.error();
    EXPECT_TRUE(view->text() == body) << body.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, PageTransportTest, ::testing::Values(Way::extension, Way::script, Way::refused),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           return info.param == Way::extension ? "Extension"
                                  : info.param == Way::script  ? "Script"
                                                               : "Refused";
                         });

}  // namespace
}  // namespace quillmoth::platform::gtk
