// The workbench bundle's file way in the real application, with the native choosers: the
// export is saved where the user picks in the save chooser, and a picked file fills the
// import, read by the back end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/app_run.h"
#include "base/util/atomic_file.h"
#include "display_test_support.h"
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

// `condition` is a JavaScript expression, turned into the text "true" or "false" and run again
// until it holds or `limit` passes. A missing element gives null and so counts as "not yet".
bool bundle_page_holds(WebKitWebView* view, const std::string& condition, std::chrono::milliseconds limit = 30s) {
  return pump_until([&] { return run_js(view, "return String(!!(" + condition + "))") == "true"; }, limit);
}

// The selector is pasted into a single-quoted JavaScript string, so it must use double quotes
// inside, as the callers here do. A failed ASSERT leaves this helper only; the calling test goes
// on to its next line.
void click_control(WebKitWebView* view, const std::string& selector) {
  // Waits for the control to be present and enabled, because a click on a disabled button does
  // nothing and a later step would fail instead.
  ASSERT_TRUE(bundle_page_holds(view, "document.querySelector('" + selector + "') && !document.querySelector('" +
                                   selector + "').disabled"))
      << selector;
  run_js(view, "document.querySelector('" + selector + "').click(); return 'ok'");
}

// The file chooser the application opened, once it is on screen.
GtkFileChooser* open_chooser() {
  // Stays null when no visible chooser turns up within 20 seconds, so callers must check the
  // result.
  GtkFileChooser* found = nullptr;
  pump_until([&] {
    // The windows are listed again on each round, since the chooser appears some time after the
    // click. If several are visible, the last one in the list is taken.
    GList* all = gtk_window_list_toplevels();
    for (GList* i = all; i; i = i->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data)))
        found = GTK_FILE_CHOOSER(i->data);
    // Frees the list cells only; the windows belong to GTK.
    g_list_free(all);
    return found != nullptr;
  }, 20s);
  return found;
}

std::string chooser_file(GtkFileChooser* c) {
  // Null while nothing is selected. That becomes an empty string, as a std::string must not be
  // built from null; g_free accepts null.
  gchar* f = gtk_file_chooser_get_filename(c);
  std::string out = f ? f : "";
  g_free(f);
  return out;
}

// Walks one bundle round trip through the real interface: open the settings window, export, save
// through the chooser, then import the saved file and compare the texts. Each step waits for the
// state the next one needs, because page, windows and choosers all change asynchronously.
TEST(BundleFiles, ExportIsSavedThroughTheSaveChooserAndAPickedFileFillsTheImport) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  auto created = Application::create(RunOptions{{"quillmoth_ai"}, std::nullopt, /*single_instance=*/false});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  Application& app = *created->release();  // background services live as long as the process
  ASSERT_TRUE(app.setup());

  WebKitWebView* panel = app.shell().native_webview("main");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(bundle_page_holds(panel, "document.querySelector('.panel-frame')"));
  run_js(panel, "await window.__QUILLMOTH__.invoke('open_settings'); return 'ok'");
  WebKitWebView* settings = nullptr;
  // The lambda both fetches and stores the view: the window comes up some time after the call
  // above, so `settings` stays null until then.
  ASSERT_TRUE(pump_until([&] { return (settings = app.shell().native_webview("settings")) != nullptr; }, 20s));
  click_control(settings, "[data-section=\"workbench\"]");
  click_control(settings, "[data-card=\"bundles\"] [data-key=\"redact\"]");
  click_control(settings, "[data-card=\"bundles\"] [data-key=\"export\"]");
  click_control(settings, "[data-card=\"bundles\"] [data-key=\"saveFile\"]");

  const fs::path folder = testing::test_root() / "saved";
  // The folder has to exist before the chooser is pointed at it.
  fs::create_directories(folder);
  GtkFileChooser* save = open_chooser();
  ASSERT_NE(save, nullptr) << "no save chooser";
  EXPECT_EQ(gtk_file_chooser_get_action(save), GTK_FILE_CHOOSER_ACTION_SAVE);
  gchar* suggested = gtk_file_chooser_get_current_name(save);
  EXPECT_TRUE(suggested && std::string(suggested).starts_with("quillmoth-workbench-")) << (suggested ? suggested : "");
  // The chooser hands out a copy of the name, which the caller must free.
  g_free(suggested);
  gtk_file_chooser_set_current_folder(save, folder.c_str());
  gtk_file_chooser_set_current_name(save, "my-bundle.json");
  const fs::path target = folder / "my-bundle.json";
  // The chooser takes up the folder on its own time; accepting before folder and name together
  // give `target` could save elsewhere.
  ASSERT_TRUE(pump_until([&] { return chooser_file(save) == target.string(); }, 10s)) << chooser_file(save);
  // Sends the response the accept button would give, so the application's own handler runs.
  gtk_dialog_response(GTK_DIALOG(save), GTK_RESPONSE_ACCEPT);

  // The page shows the path only after the save has come back, so the file can be read from here
  // on.
  ASSERT_TRUE(bundle_page_holds(settings, "document.querySelector('[data-key=\"savedPath\"]')"));
  EXPECT_EQ(run_js(settings, "return document.querySelector('[data-key=\"savedPath\"]').textContent"), target.string());
  auto written = read_whole_file(target);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, run_js(settings, "return document.querySelector('[data-key=\"bundleText\"]').textContent"));
  EXPECT_NE(written->find("quillmoth-workbench"), std::string::npos);

  // The import: the app's own button opens the open chooser; the file's text fills the box.
  ASSERT_EQ(run_js(settings, "return String(document.querySelectorAll('[data-card=\"bundles\"] input[type=file]').length)"),
            "0");
  click_control(settings, "[data-card=\"bundles\"] [data-key=\"importFile\"]");
  GtkFileChooser* pick = open_chooser();
  ASSERT_NE(pick, nullptr) << "no open chooser";
  // As open_chooser takes whichever chooser is visible, this also shows that it did not find the
  // save chooser again.
  EXPECT_EQ(gtk_file_chooser_get_action(pick), GTK_FILE_CHOOSER_ACTION_OPEN);
  // The chooser selects once it has read the folder.
  bool selected = false;
  // A selection made while the folder is still loading may get lost, so it is repeated up to three
  // times, with 5 seconds for each try to show.
  for (int attempt = 0; attempt < 3 && !selected; ++attempt) {
    gtk_file_chooser_select_filename(pick, target.c_str());
    selected = pump_until([&] { return chooser_file(pick) == target.string(); }, 5s);
  }
  ASSERT_TRUE(selected) << chooser_file(pick);
  gtk_dialog_response(GTK_DIALOG(pick), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(bundle_page_holds(settings, "document.querySelector('[data-key=\"importText\"]').value.length > 0"));
  // Compared with the bytes read from disk, so the text must come through the import unchanged.
  EXPECT_EQ(run_js(settings, "return document.querySelector('[data-key=\"importText\"]').value"), *written);
  EXPECT_EQ(run_js(settings, "return document.querySelector('[data-key=\"importResult\"]').textContent"),
            "已读取 my-bundle.json");
}

}  // namespace
}  // namespace quillmoth
