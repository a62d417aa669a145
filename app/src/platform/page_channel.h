// Between our pages and the back end: the application's commands the pages call, the
// events the pages send, and events to the pages.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/util/json_types.h"
#include "base/util/result.h"

namespace quillmoth::platform {

// Who called: labels from the shell's own window registry, never from the page.
struct Caller {
  std::string window;
  std::string webview;
};

// Carries one reply back to the calling page: a JSON value, or one error text for the user.
// May be called from any thread, at most once; a responder dropped unanswered answers
// "command ended without a reply".
using Responder = std::function<void(Result<OrderedJson>)>;

// The application's own commands (every name that does not begin with "plugin:"). Runs on
// the main thread, only for calls from our own pages.
using AppCommandHandler =
    std::function<void(const std::string& command, OrderedJson args, const Caller& caller, Responder respond)>;

// An event that a page sent with "plugin:event|emit" / "emit_to", for back-end listeners.
using PageEventHandler = std::function<void(const std::string& event, const OrderedJson& payload, const Caller& from)>;

class PageChannel {
 public:
  virtual ~PageChannel() = default;

  virtual void set_app_command_handler(AppCommandHandler handler) = 0;
  virtual void set_page_event_handler(PageEventHandler handler) = 0;
  // Sends an event to every page that listens for it (safe from any thread).
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
  // Sends an event to the listening pages of one window (safe from any thread).
  virtual void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) = 0;
};

}  // namespace quillmoth::platform
