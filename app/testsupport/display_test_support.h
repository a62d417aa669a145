// Helpers for the tests that run on a (virtual) display: the start-up and main-loop helpers
// of display_loop.h, a window manager, script run in a web view, and small pages served as
// built-in assets.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <spawn.h>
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
#include "display_loop.h"

namespace quillmoth::testing {

// openbox on the test display for the life of the object, for tests that need a real
// window manager's placement and moves. running() is false when it is not installed.
class WindowManager {
 public:
  WindowManager() {
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    if (pid_) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = 0;
};

// Runs an async function body in the page's main world and gives its result as text
// ("JS-ERROR: <message>" when it throws); fails the test when no answer comes.
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  auto text = call_js(view, body);
  EXPECT_TRUE(text) << body;
  return text.value_or("");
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
