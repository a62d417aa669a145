// How long the usage view takes to show a month of 100,000 usage records in the real
// application's web view: the store is filled, the price cache seeded, the application
// started on the display, the settings window opened at its usage section, and the month
// read and drawn again a few times; then the back end's own share, and the reply's way
// through the page bridge on its own. Two kinds of month:
//   spread    100,000 records over 31 days, 2 sources and 5 models (a few hundred rows)
//   distinct  100,000 records that each have a model of their own (100,000 rows)
// Needs a display: xvfb-run -a -s "-screen 0 1920x1080x24" ./usage_view_bench [spread|distinct]
// Everything lives in a temporary HOME that is removed at the end.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_commands.h"
#include "seams/app_handle.h"
#include "app/app_run.h"
#include "display_loop.h"
#include "seams/app_folder.h"
#include "platform/gtk/gtk_shell.h"
#include "pricing/catalog.h"
#include "pricing/priced_usage.h"
#include "pricing/pricing_index.h"
#include "pricing/pricing_state.h"
#include "store/task_store.h"
#include "usage/usage_calendar.h"
#include "platform/known_folders.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmoth;
using namespace std::chrono_literals;

constexpr int kRecords = 100'000;
constexpr int kRounds = 5;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "usage_view_bench: {}\n", why);
  std::exit(1);
}

// The page may take long on a month of 100,000 rows: two minutes for every wait.
constexpr std::chrono::milliseconds kLimit = 120s;

bool pump_until(const std::function<bool()>& done) { return testing::pump_until(done, kLimit); }

std::string run_js(WebKitWebView* view, const std::string& body) {
  auto text = testing::call_js(view, body, kLimit);
  if (!text) die("the page did not answer: " + body);
  return *text;
}

bool holds(WebKitWebView* view, const std::string& condition) {
  return pump_until([&] { return run_js(view, "return String(!!(" + condition + "))") == "true"; });
}

std::string this_month() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
}

void fill_store(const fs::path& db, const std::string& month, bool distinct) {
  auto store = open_task_store(db);
  if (!store) die("store: " + store.error().text());
  sqlite::Db& d = store->db();
  auto tx = sqlite::Transaction::begin(d);
  auto st = d.prepare(
      "INSERT INTO usage_records (id, source, external_event_id, session_id, model, occurred_at, "
      "local_date, input_tokens, cached_input_tokens, output_tokens, reasoning_tokens, total_tokens, "
      "collection_method, accuracy) VALUES (?1, ?2, ?1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'exact')");
  if (!tx || !st) die("insert statement");
  const char* models[] = {"gpt-5-codex", "gpt-5", "gpt-5-mini", "grok-4", "grok-code-fast-1"};
  for (int n = 0; n < kRecords; ++n) {
    const bool grok = n % 4 == 3;
    const int day = n % 28 + 1;
    std::string model = distinct ? fmt::format("model-{:06d}", n) : models[grok ? 3 + n % 2 : n % 3];
    std::string at = fmt::format("{}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", month, day, n / 3600 % 24, n / 60 % 60, n % 60, n % 1000);
    std::string id = fmt::format("{}:bench-{}:{}", grok ? "grok-cli" : "codex", n / 200, n);
    const int64_t input = 2000 + n % 9000, output = 150 + n % 700;
    if (!st->bind_all({id, std::string(grok ? "grok-cli" : "codex"), fmt::format("bench-{}", n / 200), model, at,
                       at.substr(0, 10), input, input / 2, output, output / 4, input + output,
                       std::string(grok ? "grok-unified-log" : "codex-rollout")}) ||
        !st->step()) {
      die("insert");
    }
  }
  if (!tx->commit()) die("commit");
}

// A catalogue that prices the spread month's five models, checked just now, so the
// application prices from it without asking the service.
void seed_prices(const fs::path& cache_db) {
  auto url = pricing::catalog_url_for_root(pricing::built_in_price_service_root());
  if (!url) die("price root: " + url.error().text());
  auto published = pricing::read_published_catalog(R"({
    "version": 3, "updatedAt": "2026-01-01T00:00:00Z",
    "catalog": {"schemaVersion": 1, "refreshAfterSeconds": 86400, "usdCny": 7.2, "fxAsOf": "2026-01-01", "models": [
      {"id": "gpt-5-codex", "provider": "OpenAI", "displayName": "GPT-5 Codex", "sourceUrl": "https://example.com/p",
       "aliases": [{"source": "codex", "model": "gpt-5-codex"}, {"source": "codex", "model": "gpt-5"}],
       "rates": [{"tiers": [{"minInputTokens": 0, "input": 1.25, "cachedInput": 0.125, "output": 10}]}]},
      {"id": "gpt-5-mini", "provider": "OpenAI", "displayName": "GPT-5 mini", "sourceUrl": "https://example.com/p",
       "aliases": [{"source": "codex", "model": "gpt-5-mini"}],
       "rates": [{"tiers": [{"minInputTokens": 0, "input": 0.25, "cachedInput": 0.025, "output": 2}]}]},
      {"id": "grok-4", "provider": "xAI", "displayName": "Grok 4", "sourceUrl": "https://example.com/p",
       "aliases": [{"source": "*", "model": "grok-4"}, {"source": "*", "model": "grok-code-fast-1"}],
       "rates": [{"tiers": [{"minInputTokens": 0, "input": 3, "cachedInput": 0.75, "output": 15}]}]}]}})");
  if (!published) die("catalogue: " + published.error().text());
  pricing::DiskCache cache{*url, "\"bench\"", static_cast<int64_t>(std::time(nullptr)), *published};
  if (auto st = pricing::store_pricing_cache(cache_db, cache); !st) die("price cache: " + st.error().text());
}

struct Timing {
  double ms;
  std::string rows;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "spread";
  if (kind != "spread" && kind != "distinct") die("the month is 'spread' or 'distinct'");
  if (!::getenv("DISPLAY")) die("needs a display (xvfb-run -a -s \"-screen 0 1920x1080x24\" ...)");

  std::string pattern = (fs::temp_directory_path() / "quillmoth-usage-view-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("temporary folder");
  const fs::path root = pattern;
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "CODEX_HOME", "GROK_HOME"}) {
    fs::path p = root / var;
    fs::create_directories(p);
    ::setenv(var, p.c_str(), 1);
  }
  if (!quillmoth::testing::init_display()) die("no display");

  const std::string month = this_month();
  const fs::path cache = default_app_data_dir(*platform::make_system_known_folders());
  fs::create_directories(cache);
  auto fill_start = std::chrono::steady_clock::now();
  fill_store(cache / "tasks.sqlite", month, kind == "distinct");
  seed_prices(cache / "pricing-cache.sqlite");
  fmt::print("{} usage records for {} ({}) stored in {} ms\n", kRecords, month, kind,
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fill_start).count());

  auto created = Application::create(RunOptions{{"quillmoth_ai"}, std::nullopt, false});
  if (!created || !*created) die("application: " + (created ? std::string("handed over") : created.error().text()));
  Application& app = *created->release();  // its threads run until the process ends
  if (auto st = app.setup(); !st) die("set-up: " + st.error().error);

  WebKitWebView* panel = app.shell().native_webview("main");
  if (!panel || !holds(panel, "document.querySelector('.panel-frame')")) die("the panel did not load");
  run_js(panel, "await window.__QUILLMOTH__.invoke('open_settings'); return 'ok'");
  WebKitWebView* settings = nullptr;
  if (!pump_until([&] { return (settings = app.shell().native_webview("settings")) != nullptr; }))
    die("no settings window");
  if (!holds(settings, "document.querySelector('[data-section=\"usage\"]') && !document.querySelector('.loading')"))
    die("the settings did not load");

  // From the request to the month drawn on screen: the back end's query and pricing, the
  // reply across the page bridge, the sums and the drawing, up to the next painted frame.
  const std::string wait_drawn = R"(
    const drawn = () => document.querySelector('[data-table="days"]') && document.querySelector('[data-key="month"]')?.value === MONTH;
    while (!drawn()) await new Promise((r) => setTimeout(r, 2));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const rows = document.querySelectorAll('[data-table] tbody tr').length;
    return `${performance.now() - t0} ${rows}`;)";
  auto with_month = [&](std::string js) {
    for (size_t at; (at = js.find("MONTH")) != std::string::npos;) js.replace(at, 5, "'" + month + "'");
    return js;
  };
  auto parse = [](const std::string& out) {
    auto space = out.find(' ');
    if (space == std::string::npos) die("page said: " + out);
    return Timing{std::stod(out.substr(0, space)), out.substr(space + 1)};
  };
  Timing first = parse(run_js(settings, with_month(
      "const t0 = performance.now(); document.querySelector('[data-section=\"usage\"]').click();" + wait_drawn)));
  fmt::print("first showing: {:.0f} ms ({} table rows drawn)\n", first.ms, first.rows);

  std::vector<double> rounds;
  for (int i = 0; i < kRounds; ++i) {
    // Away to last month (empty) and back: each way is a fresh read.
    run_js(settings, R"(const s = document.querySelector('[data-key="month"]'); s.value = s.options[1].value;
      s.dispatchEvent(new Event('change')); while (!document.querySelector('[data-key="empty"]')) await new Promise((r) => setTimeout(r, 2)); return 'ok';)");
    Timing t = parse(run_js(settings, with_month(R"(const t0 = performance.now(); const s = document.querySelector('[data-key="month"]');
      s.value = MONTH; s.dispatchEvent(new Event('change'));)" + wait_drawn)));
    rounds.push_back(t.ms);
  }
  std::sort(rounds.begin(), rounds.end());
  fmt::print("month read and drawn again, {} rounds: median {:.0f} ms, fastest {:.0f} ms, slowest {:.0f} ms\n", kRounds,
             rounds[kRounds / 2], rounds.front(), rounds.back());

  // The back end alone: the command's own work and the reply's text, without the bridge;
  // then the same reply built as a value tree and dumped, the way it was once written.
  auto back_end_ms = [&](bool as_tree, std::size_t& bytes) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto state = app.handle().states().pricing.get();
      if (!state) die("no pricing state");
      if (as_tree) {
        auto reply = pricing::priced_usage_months(*state, app_store_reader(app.handle()), {month});
        if (!reply) die("priced_usage_months: " + reply.error().text());
        bytes = reply->dump().size();
      } else {
        auto reply = pricing::priced_usage_months_text(*state, app_store_reader(app.handle()), {month});
        if (!reply) die("priced_usage_months_text: " + reply.error().text());
        bytes = reply->size();
      }
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[1];
  };
  std::size_t reply_bytes = 0, tree_bytes = 0;
  const double back_end = back_end_ms(false, reply_bytes);
  const double tree = back_end_ms(true, tree_bytes);
  fmt::print("back end alone (query, pricing, reply text of {} bytes): median {:.0f} ms; as a value tree dumped ({} bytes): {:.0f} ms\n",
             reply_bytes, back_end, tree_bytes, tree);

  // The store's share of that: the month's records read and priced into rows, no reply
  // written (wall time; this thread's processor time beside it).
  {
    auto state = app.handle().states().pricing.get();
    if (!state) die("no pricing state");
    const pricing::PricingIndex index = pricing::build_pricing_index(state->snapshot().catalog);
    std::vector<double> wall, cpu;
    std::size_t rows = 0;
    for (int i = 0; i < 3; ++i) {
      timespec c0{}, c1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      auto t0 = std::chrono::steady_clock::now();
      bool read = false;
      app_store_reader(app.handle())([&](TaskStore& store) {
        auto priced = priced_usage_for_range(store, month, index);
        read = static_cast<bool>(priced);
        if (priced) rows = priced->size();
      });
      if (!read) die("priced_usage_for_range failed");
      wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      cpu.push_back((c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    fmt::print("month query and pricing alone ({} rows): median {:.0f} ms, processor {:.0f} ms\n", rows, wall[1],
               cpu[1]);
  }

  // The bare command through the page bridge, without the view: when the reply's text is
  // whole in the page (the bridge reads it with JSON.parse), when its value is, and the
  // page's own cost of reading a text that size.
  const std::string alone = run_js(settings, with_month(R"(
    const parse = JSON.parse; let whole = 0;
    JSON.parse = function (t, r) { if (t.length > 1000000) whole = performance.now(); return parse(t, r); };
    const t0 = performance.now(); let r;
    try { r = await window.__QUILLMOTH__.invoke('priced_usage_months', { months: [MONTH] }); } finally { JSON.parse = parse; }
    const t1 = performance.now(); const text = JSON.stringify(r); const t2 = performance.now(); JSON.parse(text);
    return `${Math.round(t1 - t0)} ${Math.round(whole - t0)} ${text.length} ${Math.round(performance.now() - t2)} ${r.rows.length}`;)"));
  double invoke_ms = 0, whole_ms = 0, parse_ms = 0;
  std::size_t text_bytes = 0, reply_rows = 0;
  if (std::sscanf(alone.c_str(), "%lf %lf %zu %lf %zu", &invoke_ms, &whole_ms, &text_bytes, &parse_ms, &reply_rows) != 5)
    die("page said: " + alone);
  // A small reply is not read by the hooked parser: its text is whole when the call ends.
  if (whole_ms <= 0) whole_ms = invoke_ms;
  fmt::print("priced_usage_months alone: {:.0f} ms for {} rows, text whole in the page after {:.0f} ms ({} bytes; parsing them in the page {:.0f} ms)\n",
             invoke_ms, reply_rows, whole_ms, text_bytes, parse_ms);

  // The view's own split between the reply, its sums and the drawing, from the application log.
  double sums_ms = -1, drawn_ms = -1;
  for (const auto& e : fs::directory_iterator(cache / "logs")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("usage view");
      if (at == std::string::npos) continue;
      fmt::print("log: {}\n", line.substr(0, 200));
      auto sums = line.find(", sums ", at);
      if (sums_ms < 0 && sums != std::string::npos)
        std::sscanf(line.c_str() + sums, ", sums %lf ms, drawn %lf ms", &sums_ms, &drawn_ms);
    }
  }
  fmt::print("split of one showing: back end {:.0f} ms, transport {:.0f} ms, parse {:.0f} ms, page sums {:.0f} ms, "
             "first draw {:.0f} ms\n",
             back_end, std::max(0.0, whole_ms - back_end), parse_ms, sums_ms, drawn_ms);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
