/*
 * Builds the script call that delivers an event, makes the call token and tests whether an address
 * is one of our pages.
 */
#include "platform/gtk/page_bridge.h"

#include <fmt/format.h>

#include "base/util/secure_random.h"

namespace quillmoth::platform::gtk {

std::string event_dispatch_script(std::string_view event_json, std::string_view payload_json,
                                  std::string_view handler_ids_json) {
  // The texts go in unescaped, so each must already be a valid JavaScript expression; a page
  // without the bridge skips the call.
  return fmt::format("window.__QUILLMOTH_DISPATCH__ && window.__QUILLMOTH_DISPATCH__({}, {}, {});", event_json,
                     payload_json, handler_ids_json);
}

std::string new_call_token() {
  unsigned char bytes[32];
  // Callers must check for an empty token, which means that no random bytes were had.
  if (!fill_secure_random(bytes)) return {};
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace quillmoth::platform::gtk
