/*
 * Reads and writes the desktop's CLIPBOARD text with GTK calls made on one thread, the one that
 * built the port. A call on that thread goes straight to GTK; from another thread it is posted as
 * a closure that fills a promise, while the caller waits on the future for at most the limit.
 * Written text lives in a heap string, which GTK passes to one callback for each request and to
 * another when the ownership ends.
 */
#include "platform/gtk/gtk_clipboard.h"

#include <future>
#include <string>
#include <thread>

#include <gtk/gtk.h>

namespace quillmoth::platform::gtk {

namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD); }

// Serves the text to whoever asks until another owner takes the clipboard.
void serve_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer owned) {
  auto* text = static_cast<std::string*>(owned);
  gtk_selection_data_set_text(data, text->c_str(), static_cast<gint>(text->size()));
}
void drop_text(GtkClipboard*, gpointer owned) { delete static_cast<std::string*>(owned); }

Status write_on_main(std::string_view text) {
  if (!gdk_display_get_default()) return fail("没有可用的显示器");
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  // GTK takes this string over only when the set call succeeds, and then drop_text frees it. On
  // failure GTK ignores both callbacks, so it must be deleted by hand below.
  auto* owned = new std::string(text);
  gboolean ok = gtk_clipboard_set_with_data(clipboard(), targets, static_cast<guint>(count), serve_text, drop_text, owned);
  gtk_target_table_free(targets, count);
  if (!ok) {
    delete owned;
    return fail("无法取得剪贴板");
  }
  // No target list means that all offered formats may be stored, so a clipboard manager can keep
  // the text after the process exits.
  gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
  return {};
}

class GtkClipboardPort final : public Clipboard {
 public:
  GtkClipboardPort(MainThreadPoster post, std::chrono::milliseconds limit)
      : post_(std::move(post)), limit_(limit), main_(std::this_thread::get_id()) {}

  std::optional<std::string> read_text() override {
    if (std::this_thread::get_id() == main_) {
      if (!gdk_display_get_default()) return std::nullopt;
      // Runs the main loop while it waits, so other events can be handled before this line
      // returns.
      gchar* text = gtk_clipboard_wait_for_text(clipboard());
      if (!text) return std::nullopt;
      std::string out(text);
      g_free(text);
      return out;
    }
    // Shared because the caller may time out and leave first: the closure still holds a live
    // promise, and a late answer goes unread.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = promise->get_future();
    post_([promise] {
      if (!gdk_display_get_default()) {
        promise->set_value(std::nullopt);
        return;
      }
      // Asked without waiting: the main loop goes on serving while the owner answers.
      auto* held = new std::shared_ptr<std::promise<std::optional<std::string>>>(promise);
      gtk_clipboard_request_text(
          clipboard(),
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* p = static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
            (*p)->set_value(text ? std::optional<std::string>(text) : std::nullopt);
            delete p;
          },
          held);
    });
    if (answer.wait_for(limit_) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  Status write_text(std::string_view text) override {
    if (std::this_thread::get_id() == main_) return write_on_main(text);
    auto promise = std::make_shared<std::promise<Status>>();
    auto answer = promise->get_future();
    // The text is copied since the caller's buffer may be gone by the time the closure runs. A
    // write that timed out can still take effect later.
    post_([promise, copy = std::string(text)] { promise->set_value(write_on_main(copy)); });
    if (answer.wait_for(limit_) != std::future_status::ready) return fail("剪贴板没有响应");
    return answer.get();
  }

 private:
  MainThreadPoster post_;
  std::chrono::milliseconds limit_;
  std::thread::id main_;
};

}  // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard(MainThreadPoster post, std::chrono::milliseconds limit) {
  return std::make_unique<GtkClipboardPort>(std::move(post), limit);
}

}  // namespace quillmoth::platform::gtk
