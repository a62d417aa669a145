// The display start-up and main-loop helpers shared by the display tests and the display
// benchmarks: GTK start-up, turning the main loop while waiting, script run in a web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quillmoth::testing {

// Starts GTK for this process; false when there is no display. Web page processes draw
// without GPU compositing, which a virtual display cannot show.
inline bool init_display() {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  return gtk_init_check(nullptr, nullptr);
}

// Turns the default main loop until `done` holds; false when `limit` passes first.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Turns the default main loop for `span`.
inline void pump_for(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, span + std::chrono::seconds(1));
}

// Runs an async function body in the page's main world and gives its result as text
// ("JS-ERROR: <message>" when it throws); none when no answer comes within `limit`.
inline std::optional<std::string> call_js(WebKitWebView* view, const std::string& body,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (v) {
          char* s = jsc_value_to_string(v);
          o->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          o->text = std::string("JS-ERROR: ") + (err ? err->message : "?");
          if (err) g_error_free(err);
        }
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; }, limit)) return std::nullopt;
  return out.text;
}

}  // namespace quillmoth::testing
