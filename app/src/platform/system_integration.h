// What the shell does with the desktop around it: the opener (no command shell is
// involved), autostart at login and the handler of our deep links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::platform {

class SystemIntegration {
 public:
  virtual ~SystemIntegration() = default;

  virtual Status open_url(std::string_view url) = 0;
  virtual Status open_path(std::string_view path) = 0;
  virtual Status reveal_items(const std::vector<std::string>& paths) = 0;

  virtual Status set_autostart(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() const = 0;

  // Makes this program the user's handler of links of these schemes; a link then starts
  // the program with the link as an argument (handed to the running instance, if any).
  virtual Status register_deep_link_schemes(const std::vector<std::string>& schemes) = 0;
};

}  // namespace quillmoth::platform
