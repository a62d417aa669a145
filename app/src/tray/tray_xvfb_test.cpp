// The real tray on a display where no status-notifier host runs (plain Xvfb): building it
// must succeed quietly and the program must go on running its loop.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>

#include "app_config/app_description.h"
#include "platform/gtk/gtk_shell.h"
#include "settings_store.h"
#include "test_env.h"
#include "tray/tray_actions.h"

namespace quillmoth::tray {
namespace {

using namespace std::chrono_literals;

// Builds a table with a single compressed page. The bytes are packed on the first call and reused
// by later ones.
app_config::AssetTable page_assets() {
  static const char kPage[] = "<!doctype html><html><body>t</body></html>";
  static std::vector<std::uint8_t> packed = [] {
    // The size works both ways: it goes in as the buffer's capacity and comes back as the
    // compressed length, which is why the buffer is shrunk afterwards.
    std::size_t size = BrotliEncoderMaxCompressedSize(sizeof kPage);
    std::vector<std::uint8_t> out(size);
    // The input length is one less than sizeof to leave out the string's terminating zero.
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, sizeof kPage - 1,
                          reinterpret_cast<const std::uint8_t*>(kPage), &size, out.data());
    out.resize(size);
    return out;
  }();
  app_config::AssetTable t;
  t.emplace("index.html", app_config::EmbeddedAsset{"text/html; charset=utf-8", packed});
  return t;
}

// Stands in for the main loop: handles all pending GTK events, then sleeps 5 ms so that waiting
// does not spin. It may run slightly past the span.
void pump_for(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(5000);
  }
}

TEST(RealTray, StartsWithoutATrayHostAndKeepsItsChecks) {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  auto description = app_config::generate_app_context(page_assets());
  ASSERT_TRUE(description) << description.error();
  platform::gtk::GtkShellOptions options;
  options.data_dir = testing::test_root() / "webview";
  options.program = "/opt/quillmoth/quillmoth_ai";
  auto shell = platform::gtk::GtkShell::create(*description, options);
  ASSERT_TRUE(shell) << shell.error();

  SettingsState settings;
  // Set before the tray is built, so that the pin check below has a value other than the default
  // to show.
  settings.with_lock([](PersistedSettings& s) { s.app.always_on_top = true; });
  windows::SurfaceContext ctx;
  ctx.shell = shell->get();
  ctx.settings = &settings;
  TrayState tray{ctx, {}, std::nullopt};
  auto built = build_tray(tray);
  ASSERT_TRUE(built) << built.error();
  pump_for(300ms);  // the indicator looks for a host on the session bus meanwhile
  ASSERT_TRUE(tray.checks);
  EXPECT_TRUE(tray.checks->pin);
  EXPECT_FALSE(tray.checks->mute);
  // Tooltip and removal must also succeed when no host shows the icon.
  EXPECT_TRUE(ctx.shell->set_tray_tooltip("Quillmoth"));
  EXPECT_TRUE(ctx.shell->remove_tray());
  // From here on ctx.shell points to a destroyed object. The last pump lets events left over from
  // the teardown run before the test ends.
  shell->reset();
  pump_for(50ms);
}

}  // namespace
}  // namespace quillmoth::tray
