// The focused control read from the accessibility bus: a GTK window of this test program,
// in front under a window manager, with the bus started by a session bus of the test's own.
#include <gtest/gtest.h>

#include <future>

#include "display_test_support.h"
#include "platform/atspi/atspi_focus.h"
#include "platform/x11/x11_input_ports.h"
#include "private_session_bus.h"
#include "voice/paste_target.h"
#include "requirements.h"

#include <gdk/gdkx.h>

namespace quillmoth::platform {
namespace {

using namespace std::chrono_literals;
using quillmoth::testing::pump_until;

// Runs `f` on a worker while the main loop turns: this program's own accessibility
// answers come from its main loop.
template <class F>
auto off_main(F f) {
  auto result = std::async(std::launch::async, f);
  pump_until([&] { return result.wait_for(0ms) == std::future_status::ready; }, 10s);
  return result.get();
}

TEST(AtspiFocus, TheFocusedControlOfTheWindowInFrontDecidesWhetherItTakesText) {
  quillmoth::testing::PrivateSessionBus bus;
  QM_SKIP_UNLESS_AVAILABLE(session_bus, bus.ready());
  QM_SKIP_UNLESS_AVAILABLE(display, quillmoth::testing::init_display());
  quillmoth::testing::WindowManager wm;
  QM_SKIP_UNLESS_AVAILABLE(window_manager, wm.running());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* entry = gtk_entry_new();
  GtkWidget* locked = gtk_entry_new();
  gtk_editable_set_editable(GTK_EDITABLE(locked), FALSE);
  GtkWidget* button = gtk_button_new_with_label("确定");
  GtkWidget* label = gtk_label_new("只读说明");
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  GtkWidget* view = gtk_text_view_new();
  for (GtkWidget* w : {entry, locked, button, label, view}) gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  auto xid = static_cast<std::uint64_t>(GDK_WINDOW_XID(gtk_widget_get_window(window)));

  auto probe = make_x11_foreground_probe();
  ASSERT_TRUE(probe);
  ASSERT_TRUE(pump_until([&] { return probe->foreground_window() == xid && gtk_window_is_active(GTK_WINDOW(window)); }, 10s));

  struct Case {
    GtkWidget* widget;
    bool editable;
    const char* what;
  };
  for (const Case& c : {Case{entry, true, "entry"}, Case{button, false, "button"}, Case{label, false, "label"},
                        Case{locked, false, "read-only entry"}, Case{view, true, "text view"}}) {
    gtk_widget_grab_focus(c.widget);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_has_focus(c.widget); }, 5s)) << c.what;
    quillmoth::testing::pump_for(100ms);  // the bridge follows the focus from the main loop
    bool editable = false;
    // The bus is started on demand by the first question, so the first answers may be late.
    pump_until([&] {
      editable = off_main([&] { return voice::voice_target_editable(*probe, {}); });
      return editable == c.editable;
    }, 10s);
    EXPECT_EQ(editable, c.editable) << c.what;
  }

  // One of the program's own windows in front is never a target, whatever has the focus.
  gtk_widget_grab_focus(entry);
  pump_until([&] { return gtk_widget_has_focus(entry); }, 5s);
  EXPECT_FALSE(off_main([&] { return voice::voice_target_editable(*probe, {xid}); }));
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace quillmoth::platform
