// The portable heart of every shell backend: checks each page call against the access
// record, runs the built-in facility commands, forwards our own commands, tracks listeners.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/util/json_types.h"
#include "app_config/app_description.h"
#include "platform/shell.h"

namespace quillmoth::platform {

// What the backend knows about one call, from its own registry and the engine.
struct CallSource {
  Caller caller;
  bool local = false;    // only the backend decides this (method, origin, token, page)
  std::string page_url;  // the calling page, for remote refusals and logs
};

// A page listening for an event: which web view, under which handler id of the page.
struct Listener {
  std::string window;
  std::string webview;
  std::uint64_t handler = 0;
};

class ShellCore {
 public:
  // Keeps a reference to the description and the shell; both outlive the core.
  ShellCore(const app_config::ApplicationDescription& description, Shell& shell);

  void set_app_command_handler(AppCommandHandler handler);
  void set_page_event_handler(PageEventHandler handler);

  // Decides and runs one call. Refused calls answer with the refusal and run nothing;
  // allowed built-ins run here; our own commands go to the app handler. Main thread.
  void handle_call(const CallSource& source, const std::string& command, OrderedJson args, Responder respond);

  // The pages that listen for an event, optionally only those of one window.
  std::vector<Listener> listeners_of(std::string_view event, std::string_view window = {}) const;
  // Forgets every listener of a web view (it closed or left our pages).
  void drop_listeners(std::string_view webview);

  const app_config::ApplicationDescription& description() const { return description_; }
  Shell& shell() { return shell_; }

 private:
  Result<OrderedJson> run_builtin(const std::string& key, const OrderedJson& args, const Caller& caller,
                                  Responder& respond, bool& answered);
  Result<OrderedJson> event_call(const std::string& command, const OrderedJson& args, const Caller& caller);

  const app_config::ApplicationDescription& description_;
  Shell& shell_;
  AppCommandHandler app_handler_;
  PageEventHandler page_event_handler_;
  mutable std::mutex mutex_;
  // event -> listeners
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
};

// True for a page of our own front end as a window may show it: a relative path with an
// optional query ("index.html?label=login"), no scheme, host, backslash or "..".
bool is_own_page_path(std::string_view url);

// The text every granted built-in without a Linux realisation answers.
std::string not_supported_text(std::string_view command);

}  // namespace quillmoth::platform
