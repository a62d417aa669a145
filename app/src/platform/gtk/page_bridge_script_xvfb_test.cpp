// The bridge script's handed bodies in a web view: a call whose body stops coming fails
// with "the reply did not reach the page" once no piece came for the idle limit, and what
// comes later is dropped; a body whose pieces keep coming is waited for however long it takes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "display_test_support.h"
#include "platform/gtk/page_bridge.h"
#include "requirements.h"

namespace quillmoth::platform::gtk {
namespace {

using namespace std::chrono_literals;
using testing::run_js;

TEST(PageBridgeScript, AHandedBodyWithoutProgressFailsAndOneThatKeepsComingIsTaken) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<!doctype html><html><body></body></html>", "about:blank");
  gtk_widget_show_all(window);
  ASSERT_TRUE(testing::wait_loaded(view));
  // Every call is answered with a body handed apart, under the id the page asks for.
  EXPECT_EQ(run_js(view, "window.nextBody = 'a'; window.fetch = async () => new Response('', "
                         "{headers: {'" + std::string(kBodyHeader) + "': window.nextBody}}); return 'ok';"),
            "ok");
  EXPECT_EQ(run_js(view, page_bridge_script("token", 300ms) + "; return typeof window.__QUILLMOTH__;"), "object");

  // Nothing comes: the call fails after the limit; the late body is dropped.
  EXPECT_EQ(run_js(view, R"(
    try { await window.__QUILLMOTH__.invoke('lost'); return 'resolved'; } catch (e) { return 'rejected: ' + e; })"),
            "rejected: the reply did not reach the page");
  EXPECT_EQ(run_js(view, "window.__QUILLMOTH_BODY__('a', 'late', true); return 'ok';"), "ok");

  // Pieces every 200 ms, longer in all than the limit: the whole body is taken.
  EXPECT_EQ(run_js(view, R"(
    window.nextBody = 'b';
    const call = window.__QUILLMOTH__.invoke('slow');
    for (const [piece, last] of [['"one ', false], ['two ', false], ['three"', true]]) {
      await new Promise((r) => setTimeout(r, 200));
      window.__QUILLMOTH_BODY__('b', piece, last);
    }
    return await call;)"),
            "one two three");
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace quillmoth::platform::gtk
