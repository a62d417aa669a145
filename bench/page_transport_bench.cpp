// How long a reply takes through the page bridge, for replies of 1 KB to 25 MB, on a real
// web view, once through the web extension and once as script pieces. The back end
// answers at once with a reply text it wrote beforehand, as the large replies (a month of
// usage) are written:
//   call        from the page's call to the reply's value in the page
//   to page     from the back end's answer to the reply's text whole in the page, before
//               the page reads it (wall clock on both sides)
//   JSON.parse  the page's own reading of a text that size
//   tree dump   what the same reply would cost the back end as a value tree written out
// Needs a display: xvfb-run -a -s "-screen 0 1920x1080x24" ./page_transport_bench
// With QUILLMOTH_BODY_TIMES=1 both processes also write the marks of each step of an
// extension body (see web_extension/body_times.h) to standard error.
#include <brotli/encode.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app_config/app_description.h"
#include "base/util/json_writer.h"
#include "display_loop.h"
#include "gtk_shell_testing.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/page_reply_transport.h"

namespace {

using namespace quillmoth;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "page_transport_bench: {}\n", why);
  std::exit(1);
}

const char kPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>b</title></head><body></body></html>)";

app_config::AssetTable page_assets() {
  static std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(sizeof kPage));
  std::size_t size = packed.size();
  BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, sizeof kPage - 1,
                        reinterpret_cast<const std::uint8_t*>(kPage), &size, packed.data());
  packed.resize(size);
  app_config::AssetTable t;
  t.emplace("index.html", app_config::EmbeddedAsset{"text/html; charset=utf-8", packed});
  return t;
}

void run(const app_config::ApplicationDescription& d, const std::string& folder, bool extension) {
  platform::gtk::GtkShellOptions o;
  o.data_dir = std::filesystem::path(folder) / (extension ? "webview-extension" : "webview-script");
  if (!extension) o.web_extension_dir = std::filesystem::path();
  else if (!platform::gtk::find_web_extension_dir()) die("the web extension was not built");
  auto shell = platform::gtk::GtkShell::create(d, o);
  if (!shell) die(shell.error().text());
  // Reply texts of rows like the usage view's, written once per size.
  std::map<std::size_t, std::string> replies;
  std::vector<long long> answered_at;  // wall-clock ms of each answer
  (*shell)->set_app_command_handler([&](const std::string&, OrderedJson args, const platform::Caller&,
                                        platform::Responder r) {
    OrderedJson reply = prewritten_json(replies.at(args.value("bytes", std::size_t{0})));
    answered_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count());
    r(std::move(reply));
  });
  if (auto st = (*shell)->create_configured_windows(); !st) die(st.error().text());
  WebKitWebView* view = (*shell)->native_webview("main");
  if (!testing::pump_until([&] { return webkit_web_view_get_uri(view) && !webkit_web_view_is_loading(view); }))
    die("the page did not load");

  // The page reads every reply text with JSON.parse, which the bridge looks up at each
  // call: the moment it is called is the moment the text is whole in the page.
  if (!testing::call_js(view, R"(const parse = JSON.parse; window.receivedAt = [];
      JSON.parse = function (t, r) { window.receivedAt.push(Date.now()); return parse(t, r); }; return 'ok';)"))
    die("the page did not answer");
  fmt::print("{}\n", extension ? "through the web extension:" : "as script pieces:");
  fmt::print("{:>11} {:>12} {:>14} {:>18} {:>16} {:>10}\n", "reply", "bytes", "call (median)", "to page (median)",
             "JSON.parse only", "tree dump");
  // The last reply is the 25 MB one with a single character past ASCII left as it is
  // ("*"), as replies were written before they were written in ASCII: the page's engine
  // then makes the whole text two bytes a character.
  constexpr std::size_t kWide = (std::size_t{25} << 20) + 1;
  for (std::size_t target :
       {std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{8} << 20, std::size_t{25} << 20, kWide}) {
    const bool wide = target == kWide;
    OrderedJson rows = OrderedJson::array();
    std::size_t size = 0;
    for (int n = 0; size < (target & ~std::size_t{1}); ++n) {
      OrderedJson row{{"localDate", "2026-12-15"}, {"source", "codex"}, {"model", fmt::format("model-{:06d}", n)},
                      {"inputTokens", 2000 + n % 9000}, {"outputTokens", 150 + n % 700}, {"costUsd", 0.0123}};
      size += row.dump().size() + 1;
      rows.push_back(std::move(row));
    }
    OrderedJson reply{{"rows", std::move(rows)}};
    std::vector<double> dumps;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      replies[target] = reply_text(reply);
      dumps.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(dumps.begin(), dumps.end());
    if (wide) replies[target].replace(replies[target].find("codex"), 5, "codex\u4e2d");
    const std::size_t bytes = replies[target].size();
    answered_at.clear();
    auto out = testing::call_js(view, fmt::format(R"(
      window.receivedAt = [];
      const times = [];
      let r;
      for (let i = 0; i < 5; i++) {{
        const t0 = performance.now();
        r = await window.__QUILLMOTH__.invoke('sized', {{ bytes: {} }});
        times.push(performance.now() - t0);
      }}
      times.sort((a, b) => a - b);
      const text = JSON.stringify(r);
      const p0 = performance.now(); JSON.parse(text); const parse = performance.now() - p0;
      return `${{times[2].toFixed(1)}} ${{parse.toFixed(1)}} ${{window.receivedAt.slice(0, 5).join(',')}}`;)", target), 120s);
    if (!out || out->starts_with("JS-ERROR")) die("the page said: " + out.value_or("nothing"));
    auto space = out->find(' '), space2 = out->find(' ', space + 1);
    std::vector<long long> to_page;
    std::string received = out->substr(space2 + 1);
    for (std::size_t i = 0, at = 0; i < answered_at.size() && at < received.size(); ++i) {
      std::size_t comma = std::min(received.find(',', at), received.size());
      to_page.push_back(std::stoll(received.substr(at, comma - at)) - answered_at[i]);
      at = comma + 1;
    }
    if (to_page.size() != 5) die("the page did not say when the replies arrived: " + *out);
    std::sort(to_page.begin(), to_page.end());
    fmt::print("{:>8}KB{} {:>12} {:>11} ms {:>15} ms {:>13} ms {:>7.0f} ms\n", target >> 10, wide ? '*' : ' ', bytes,
               out->substr(0, space),
               to_page[2], out->substr(space + 1, space2 - space - 1), dumps[1]);
  }
  // The extension's answers may still be on their way.
  testing::pump_for(200ms);
  const auto counts = testing::body_hand_over_counts(**shell);
  shell->reset();
  if ((extension ? counts.script : counts.extension) != 0) die("some replies took the other way");
}

}  // namespace

int main() {
  if (!::getenv("DISPLAY")) die("needs a display (xvfb-run -a -s \"-screen 0 1920x1080x24\" ...)");
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmoth-transport-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("temporary folder");
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::setenv(var, pattern.c_str(), 1);
  if (!testing::init_display()) die("no display");

  auto d = app_config::generate_app_context(page_assets());
  if (!d) die(d.error().text());
  run(*d, pattern, true);
  run(*d, pattern, false);
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return 0;
}
