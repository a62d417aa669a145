// The deep-link facility of the running application: the URL schemes the description
// declares, the links the program was started with, and the links later launches hand
// over, announced to the back end's subscribers ("deep-link://new-url").
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app_config/app_description.h"

namespace quillmoth {

// The event name under which handed-over links are announced.
inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";

// The schemes under "deep-link" → "desktop" → "schemes" of the facility settings (lower
// case, in order); none when the settings do not have that form.
std::vector<std::string> deep_link_schemes(const app_config::ApplicationDescription& description);

class DeepLinkFacility {
 public:
  using Listener = std::function<void(const std::vector<std::string>& urls)>;

  // `start_arguments`: the program's arguments without its path.
  DeepLinkFacility(std::vector<std::string> schemes, const std::vector<std::string>& start_arguments);

  const std::vector<std::string>& schemes() const { return schemes_; }
  // The links of our schemes the program was started with, in their order (may be empty).
  std::vector<std::string> current() const;
  // Subscribes to later links; the listener runs on the thread that hands them over.
  void listen(Listener listener);
  // A later launch's arguments: its links of our schemes go to every listener as one
  // list; arguments without a link announce nothing.
  void handle_arguments(const std::vector<std::string>& arguments);

  // The outcome of making this program the system's handler of the schemes (at start).
  void set_registration(Status status);
  Status registration() const;

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> start_links_;
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  Status registration_;
};

// The scheme (lower case) and host of a link, for logs that must not carry its path,
// query or credentials; empty parts when the link has none.
struct LinkOrigin {
  std::string scheme;
  std::string host;
};
LinkOrigin link_origin(std::string_view url);

}  // namespace quillmoth
