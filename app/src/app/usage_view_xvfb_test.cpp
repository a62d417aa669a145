// The usage view in the real application: a Codex history in a temporary CODEX_HOME is
// collected, and the view, reached the way a user reaches it (the orb, the widgets, the
// usage widget), shows today's tokens. A picture of the view lands in artifacts/.
#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "display_test_support.h"
#include "base/paths.h"
#include "platform/gtk/gtk_shell.h"
#include "test_env.h"
#include "requirements.h"
#include "seams/app_handle.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_js;

fs::path view_artifacts() {
  auto dir = fs::path(QUILLMOTH_BUILD_BRIDGE_DIR).parent_path() / "artifacts";
  fs::create_directories(dir);
  return dir;
}

std::string utc_text(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

std::string local_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A whole number as the view writes it: 1,234,567.
std::string grouped(long long v) {
  std::string s = std::to_string(v), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return out;
}

struct Turn {
  int input, cached, output, reasoning;
};

// Waits until the page's script gives "true".
bool view_holds(WebKitWebView* view, const std::string& condition, std::chrono::milliseconds limit = 30s) {
  return pump_until([&] { return run_js(view, "return String(!!(" + condition + "))") == "true"; }, limit);
}

bool view_snapshot(WebKitWebView* view, const fs::path& to) {
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; }) || !out.surface) return false;
  bool ok = cairo_surface_write_to_png(out.surface, to.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(out.surface);
  return ok;
}

TEST(UsageViewRealApp, ShowsTodaysCodexTokensCollectedFromTheCodexHome) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());

  // Three turns of one Codex session, a few seconds ago today, as the Codex CLI logs them.
  const auto now = std::chrono::system_clock::now();
  auto start = now - 30s;
  if (local_date(start) != local_date(now)) start = now - 20ms;  // just after midnight
  const std::vector<Turn> turns = {{182340, 120000, 9120, 4096}, {240512, 231000, 15360, 8192}, {64000, 0, 2048, 0}};
  const std::string sid = "7f3c2b1a-0d9e-4c8b-a7f6-e5d4c3b2a190";
  std::string body = "{\"timestamp\":\"" + utc_text(start) + "\",\"type\":\"turn_context\",\"payload\":{\"model\":\"gpt-5-codex\"}}\n";
  long long total = 0, input = 0, output = 0, cumulative = 0;
  for (size_t i = 0; i < turns.size(); ++i) {
    const Turn& t = turns[i];
    const long long turn_total = t.input + t.output;
    cumulative += turn_total;
    total += turn_total;
    input += t.input;
    output += t.output;
    body += "{\"timestamp\":\"" + utc_text(start + std::chrono::milliseconds(5 * i)) +
            "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{" +
            "\"input_tokens\":" + std::to_string(t.input) + ",\"cached_input_tokens\":" + std::to_string(t.cached) +
            ",\"output_tokens\":" + std::to_string(t.output) + ",\"reasoning_output_tokens\":" +
            std::to_string(t.reasoning) + ",\"total_tokens\":" + std::to_string(turn_total) +
            "},\"total_token_usage\":{\"total_tokens\":" + std::to_string(cumulative) + "}}}}\n";
  }
  const std::string today = local_date(now);
  const fs::path codex_home = testing::test_root() / "codex-home";
  testing::write_file(codex_home / "sessions" / today.substr(0, 4) / today.substr(5, 2) / today.substr(8, 2) /
                          ("rollout-" + today + "T08-00-00-" + sid + ".jsonl"),
                      body);
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);

  auto created = Application::create(RunOptions{{"quillmoth_ai"}, std::nullopt, /*single_instance=*/false});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  // Monitors and collectors keep running for the life of the process, so the
  // application is never torn down inside it.
  Application& app = *created->release();
  ASSERT_TRUE(app.setup());

  // The user's way to the view: the orb opens the task list, its button the widgets, and
  // the usage widget the settings window at its usage section.
  WebKitWebView* panel = app.shell().native_webview("main");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(view_holds(panel, "document.querySelector('.panel-frame .orb')"));
  run_js(panel, "document.querySelector('.panel-frame .orb').click(); return 'ok'");
  ASSERT_TRUE(view_holds(panel, "document.querySelector('button[aria-label=\"小组件\"]')"));
  run_js(panel, "document.querySelector('button[aria-label=\"小组件\"]').click(); return 'ok'");
  ASSERT_TRUE(view_holds(panel, "document.querySelector('.card-usage')"));
  run_js(panel, "document.querySelector('.card-usage').click(); return 'ok'");

  WebKitWebView* settings = nullptr;
  ASSERT_TRUE(pump_until([&] { return (settings = app.shell().native_webview("settings")) != nullptr; }, 20s));
  ASSERT_TRUE(view_holds(settings, "document.querySelector('[data-section=\"usage\"].active')"))
      << "the settings window did not open at its usage section";
  const std::string row = "document.querySelector('[data-table=\"days\"] tr[data-key=\"" + today + "\"]')";
  ASSERT_TRUE(view_holds(settings, row + " && " + row + ".querySelector('[data-col=\"total\"]').textContent === '" +
                                       grouped(total) + "'"))
      << "today's row never showed " << total << " tokens: "
      << run_js(settings, "return document.querySelector('.usage')?.innerText ?? 'no usage view'");

  auto text = [&](const std::string& selector) {
    return run_js(settings, "return document.querySelector('" + selector + "')?.textContent ?? 'missing'");
  };
  EXPECT_EQ(text("[data-key=\"totalTokens\"]"), grouped(total));
  EXPECT_EQ(text("[data-key=\"inputTokens\"]"), grouped(input));
  EXPECT_EQ(text("[data-key=\"outputTokens\"]"), grouped(output));
  EXPECT_EQ(text("[data-table=\"models\"] tr[data-key=\"gpt-5-codex\"] [data-col=\"total\"]"), grouped(total));
  // The collector reports the Codex logs as watched.
  EXPECT_TRUE(view_holds(settings, "document.querySelector('.status-item[data-source=\"codex\"]')?.dataset.state === 'watching'"));

  testing::pump_for(500ms);
  EXPECT_TRUE(view_snapshot(settings, view_artifacts() / "usage-view-real-app.png"));
  run_js(settings, "document.querySelector('.usage-meta').scrollIntoView(); return 'ok'");
  testing::pump_for(300ms);
  EXPECT_TRUE(view_snapshot(settings, view_artifacts() / "usage-view-real-app-status.png"));
}

}  // namespace
}  // namespace quillmoth
