// The panel while the application's first collection of a large Codex history runs: the
// real application on the display, its panel asking for the task list every 20 ms
// through the page bridge (list_tasks, timed in the page from the call to its answer),
// and a timeout on the main loop every 5 ms that tells how late each of its turns came
// (a main-loop gap). With "usage-view" the settings window's usage view is open too, and
// reads its month again at each "usage-updated" of the collection. Measured from the
// panel's load until the collection has stored every file; the load averages before
// and after are shown.
// Needs a display: xvfb-run -a -s "-screen 0 1920x1080x24" ./panel_collect_bench CODEX_HOME [usage-view]
// (CODEX_HOME holds sessions/, say grown with grow_codex_history.py); everything else
// lives in a temporary HOME that is removed at the end.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "display_loop.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/known_folders.h"
#include "seams/app_folder.h"
#include "seams/app_handle.h"
#include "store/sqlite.h"
#include "usage/usage_status.h"
#include "usage_bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmoth;
using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "panel_collect_bench: {}\n", why);
  std::exit(1);
}

constexpr std::chrono::milliseconds kLimit = 600s;

std::string run_js(WebKitWebView* view, const std::string& body) {
  auto text = testing::call_js(view, body, 120s);
  if (!text) die("the page did not answer: " + body);
  return *text;
}

// The main loop's turns: how late each 5 ms timeout came.
struct LoopProbe {
  static constexpr gint64 kTickUs = 5000;
  gint64 last = 0;
  bool on = false;
  gint64 began = 0;
  std::vector<double> late_ms;
  std::vector<std::pair<double, double>> gaps;  // (s since the probe was turned on, ms late) over 50 ms
  static gboolean tick(gpointer p) {
    auto* self = static_cast<LoopProbe*>(p);
    const gint64 now = g_get_monotonic_time();
    if (self->on && !self->began) self->began = now;
    if (self->on && self->last) {
      const double late = static_cast<double>(now - self->last - kTickUs) / 1000.0;
      self->late_ms.push_back(late);
      if (late > 50) self->gaps.emplace_back(static_cast<double>(now - self->began) / 1e6, late);
    }
    self->last = now;
    return G_SOURCE_CONTINUE;
  }
};

// Turns the main loop as the application does (blocking in its poll, woken by what comes
// in) until `done` holds, looked at every 20 ms; false when `limit` passes first. The
// test helpers' loop instead sleeps a millisecond between turns, which every hop of a
// call to the main thread would wait out.
bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  struct Wait {
    const std::function<bool()>& done;
    BenchClock::time_point end;
    GMainLoop* loop;
    bool held = false;
  } wait{done, BenchClock::now() + limit, g_main_loop_new(nullptr, FALSE)};
  if (done()) return true;
  g_timeout_add(20, [](gpointer p) -> gboolean {
    auto* w = static_cast<Wait*>(p);
    w->held = w->done();
    if (!w->held && BenchClock::now() < w->end) return G_SOURCE_CONTINUE;
    g_main_loop_quit(w->loop);
    return G_SOURCE_REMOVE;
  }, &wait);
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  return wait.held;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string codex_state(Application& app) {
  auto status = app.handle().states().usage_status.get();
  if (!status) return {};
  for (const auto& item : status->list()) {
    if (item.source == "codex") return item.state;
  }
  return {};
}

long long stored_records(const fs::path& db) {
  auto opened = sqlite::Db::open(db.string(), SQLITE_OPEN_READONLY);
  if (!opened) return -1;
  auto st = opened->prepare("SELECT count(*) FROM usage_records");
  if (!st || !st->step().value_or(false)) return -1;
  return st->integer(0).value_or(-1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: panel_collect_bench CODEX_HOME [usage-view]");
  const bool usage_view = argc > 2 && std::string(argv[2]) == "usage-view";
  if (!::getenv("DISPLAY")) die("needs a display (xvfb-run -a -s \"-screen 0 1920x1080x24\" ...)");
  const fs::path codex_home = fs::absolute(argv[1]);
  std::string pattern = (fs::temp_directory_path() / "quillmoth-panel-collect-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("temporary folder");
  const fs::path root = pattern;
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "GROK_HOME"}) {
    fs::path p = root / var;
    fs::create_directories(p);
    ::setenv(var, p.c_str(), 1);
  }
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  if (!testing::init_display()) die("no display");
  fmt::print("load average before: {}\n", bench::load_average());

  LoopProbe probe;
  g_timeout_add(LoopProbe::kTickUs / 1000, LoopProbe::tick, &probe);
  const auto t0 = BenchClock::now();
  auto created = Application::create(RunOptions{{"quillmoth_ai"}, std::nullopt, false});
  if (!created || !*created) die("application: " + (created ? std::string("handed over") : created.error().text()));
  Application& app = *created->release();  // its threads run until the process ends
  if (auto st = app.setup(); !st) die("set-up: " + st.error().error);
  const fs::path db = default_app_data_dir(*platform::make_system_known_folders()) / "tasks.sqlite";

  WebKitWebView* panel = app.shell().native_webview("main");
  auto holds = [&](WebKitWebView* view, const std::string& condition) {
    return testing::pump_until([&] { return run_js(view, "return String(!!(" + condition + "))") == "true"; }, 120s);
  };
  if (!panel || !holds(panel, "document.querySelector('.panel-frame')")) die("the panel did not load");
  if (usage_view) {
    run_js(panel, "await window.__QUILLMOTH__.invoke('open_settings'); return 'ok'");
    WebKitWebView* settings = nullptr;
    if (!testing::pump_until([&] { return (settings = app.shell().native_webview("settings")) != nullptr; }, 120s))
      die("no settings window");
    if (!holds(settings, "document.querySelector('[data-section=\"usage\"]')")) die("the settings did not load");
    run_js(settings, "document.querySelector('[data-section=\"usage\"]').click(); return 'ok'");
  }
  const double loaded_s = std::chrono::duration<double>(BenchClock::now() - t0).count();
  const long long at_load = stored_records(db);
  run_js(panel, R"(window.__qmTimes = []; window.__qmStop = false;
    (async () => { while (!window.__qmStop) { const t = performance.now(); await window.__QUILLMOTH__.invoke('list_tasks');
      window.__qmTimes.push(performance.now() - t); await new Promise((r) => setTimeout(r, 20)); } })(); return 'ok';)");
  probe.on = true;
  if (!run_loop_until([&] { return codex_state(app) == "watching" || codex_state(app) == "error"; }, kLimit))
    die("the first collection did not end");
  probe.on = false;
  const double done_s = std::chrono::duration<double>(BenchClock::now() - t0).count();
  auto take_times = [&] {
    std::vector<double> out;
    std::istringstream in(run_js(panel, "const t = window.__qmTimes; window.__qmTimes = []; return t.join(' ')"));
    for (double v; in >> v;) out.push_back(v);
    return out;
  };
  const std::vector<double> calls = take_times();
  // The same calls with the collection over: what the page bridge and the machine's load
  // alone cost.
  const auto quiet_until = BenchClock::now() + 5s;
  run_loop_until([&] { return BenchClock::now() >= quiet_until; }, 6s);
  const std::vector<double> after = take_times();
  run_js(panel, "window.__qmStop = true; return 'ok'");
  const auto over = [](const std::vector<double>& v, double ms) { return std::count_if(v.begin(), v.end(), [&](double x) { return x > ms; }); };
  fmt::print("panel loaded after {:.1f} s with {} records stored; collection done after {:.1f} s ({}): {} records{}\n",
             loaded_s, at_load, done_s, codex_state(app), stored_records(db), usage_view ? ", usage view open" : "");
  fmt::print("list_tasks through the page during it: {} calls, p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms, over 50 ms: {}\n",
             calls.size(), percentile(calls, 0.5), percentile(calls, 0.99), percentile(calls, 1.0), over(calls, 50));
  fmt::print("list_tasks through the page in the 5 s after it: {} calls, p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n",
             after.size(), percentile(after, 0.5), percentile(after, 0.99), percentile(after, 1.0));
  fmt::print("main loop during it: {} turns, late p99 {:.1f} ms, max {:.1f} ms, over 50 ms: {}, over 20 ms: {}\n",
             probe.late_ms.size(), percentile(probe.late_ms, 0.99), percentile(probe.late_ms, 1.0),
             over(probe.late_ms, 50), over(probe.late_ms, 20));
  for (const auto& [at, late] : probe.gaps) fmt::print("  a turn {:.0f} ms late, {:.2f} s into it\n", late, at);
  fmt::print("load average after: {}\n", bench::load_average());
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(stdout);
  std::_Exit(0);  // the application's threads are not ended one by one
}
