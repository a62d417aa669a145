// Helpers for the tests that run on a (virtual) display: GTK start-up, turning the main
// loop while waiting, running script in a web view, and small pages served as built-in assets.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_config/embedded_assets.h"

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
// ("JS-ERROR: <message>" when it throws); fails the test when no answer comes.
inline std::string run_js(WebKitWebView* view, const std::string& body) {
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
  EXPECT_TRUE(pump_until([&] { return out.done; })) << body;
  return out.text;
}

// Waits until the view has a page and has finished loading it.
inline bool wait_loaded(WebKitWebView* view) {
  return pump_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && !webkit_web_view_is_loading(view);
  });
}

// An asset table serving `html` as "index.html", brotli-packed like the built-in front end.
// The packed bytes are kept for the life of the test program, as embedded assets are.
inline app_config::AssetTable page_assets(std::string_view html) {
  static std::list<std::vector<std::uint8_t>> kept;
  auto& out = kept.emplace_back(BrotliEncoderMaxCompressedSize(html.size()));
  std::size_t size = out.size();
  BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, html.size(),
                        reinterpret_cast<const std::uint8_t*>(html.data()), &size, out.data());
  out.resize(size);
  app_config::AssetTable t;
  t.emplace("index.html", app_config::EmbeddedAsset{"text/html; charset=utf-8", out});
  return t;
}

// Runs a program to its end with `input` on stdin; gives its exit status (-1 when it
// could not run or did not exit normally).
inline int run_with_input(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(in[0]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillmoth::testing
