#include "platform/gtk/page_reply_transport.h"

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>

#include "base/util/log.h"

namespace quillmoth::platform::gtk {

std::string next_body_id() {
  static std::atomic<std::uint64_t> next{1};
  return std::to_string(next.fetch_add(1));
}

bool hand_body_to_page(WebKitWebView* view, std::string_view id, const std::string& body) {
  if (!g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr)) return false;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_string(std::string(id).c_str()));
  g_variant_builder_add(&args, "{sv}", "body", g_variant_new_string(body.c_str()));
  webkit_web_view_call_async_javascript_function(
      view, "window.__QUILLMOTH_BODY__ && window.__QUILLMOTH_BODY__(id, body);", -1, g_variant_builder_end(&args),
      nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (v) g_object_unref(v);
        if (err) {
          log::warn("shell", "a reply did not reach its page", {{"error", err->message}});
          g_error_free(err);
        }
      },
      nullptr);
  return true;
}

}  // namespace quillmoth::platform::gtk
