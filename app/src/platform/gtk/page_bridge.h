// The page side of the command bridge: the script our shell injects into the top frame of
// our own pages, and the origin and paths it talks to.
//
// In a page it defines window.__QUILLMOTH__ (frozen):
//   invoke(name, args = {}) -> Promise: resolves with the reply's JSON value; rejects with
//                                       {kind, text} (refused, failed or malformed call)
//   listen(event, handler)  -> Promise<unlisten()>: handler({event, payload, id}) runs for
//                                       each event the back end sends to this page
//   emit(event, payload)    -> Promise: to every listening page and the back end
//   emitTo(window, event, payload) -> Promise: to the listening pages of one window
// The front end's invoke/listen module wraps these one to one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmoth::platform::gtk {

// Our pages' scheme: not "http" (WebKitGTK refuses to take it over) and not the
// deep-link scheme "quillmoth".
inline constexpr std::string_view kScheme = "quillmoth-app";
inline constexpr std::string_view kOrigin = "quillmoth-app://localhost";
inline constexpr std::string_view kIpcPath = "/__ipc/";
inline constexpr std::string_view kTokenHeader = "X-Quillmoth-Token";
// A large reply's body does not travel in the call's response, which the engine would
// pass on in thousands of small reads: the shell hands it to the page through script
// calls (`window.__QUILLMOTH_BODY__(id, piece, last)`, see page_reply_transport.h) and
// answers the call with an empty body and this header naming it.
inline constexpr std::string_view kBodyHeader = "X-Quillmoth-Body";
// Replies from this size on take that way.
inline constexpr std::size_t kHandOverBodySize = 64 * 1024;

// The bridge script for one run, carrying the run's call token. A call whose handed body
// makes no progress (no piece) for `body_idle_limit` fails with kBodyNotDelivered.
std::string page_bridge_script(std::string_view token,
                               std::chrono::milliseconds body_idle_limit = std::chrono::seconds(30));

// The script that hands one event to the page's listeners with the given handler ids.
std::string event_dispatch_script(std::string_view event_json, std::string_view payload_json,
                                  std::string_view handler_ids_json);

// A fresh random token (hex), unguessable by other pages.
std::string new_call_token();

// True when a URI is a page of our own origin.
bool is_own_origin(std::string_view uri);

}  // namespace quillmoth::platform::gtk
