#include "platform/gtk/gtk_fatal_notice.h"

#include <gtk/gtk.h>

#include <string>

namespace quillmoth::platform::gtk {
namespace {

class GtkFatalNotice final : public FatalNotice {
 public:
  void show(std::string_view title, std::string_view message) override {
    if (!gtk_init_check(nullptr, nullptr)) return;
    const std::string heading(title);
    const std::string body(message);
    // GTK's stock button would read "Close" amid the Chinese text.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               heading.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), heading.c_str());
    // No parent window: the dialog must not hide behind others nor be missing from the
    // taskbar, where a user started from a menu would look for it.
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
    // Paths and reasons can be copied into a search or a bug report.
    if (GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))) {
      GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
      for (GList* l = labels; l; l = l->next) {
        if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
      }
      g_list_free(labels);
    }
    gtk_window_present(GTK_WINDOW(dialog));
    (void)gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the window server see the window go before the process ends.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
};

}  // namespace

std::unique_ptr<FatalNotice> make_gtk_fatal_notice() { return std::make_unique<GtkFatalNotice>(); }

}  // namespace quillmoth::platform::gtk
