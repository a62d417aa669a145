/*
 * Filters program arguments down to links of the declared schemes and passes later ones to
 * listeners. The schemes and start links are fixed at construction and read without a lock; the
 * mutex guards the listeners and the registration outcome, which may change afterwards. Links
 * handed over before a listener subscribes are not kept for it.
 */
#include "app/deep_links.h"

#include <cctype>

#include "platform/launch_handoff.h"

namespace quillmoth {

std::vector<std::string> deep_link_schemes(const app_config::ApplicationDescription& description) {
  std::vector<std::string> out;
  auto it = description.facility_settings.find("deep-link");
  if (it == description.facility_settings.end()) return out;
  const auto& v = it->second;
  if (!v.is_object() || !v.contains("desktop") || !v["desktop"].is_object()) return out;
  const auto& desktop = v["desktop"];
  if (!desktop.contains("schemes") || !desktop["schemes"].is_array()) return out;
  for (const auto& s : desktop["schemes"]) {
    if (!s.is_string()) continue;
    std::string scheme = s.get<std::string>();
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!scheme.empty()) out.push_back(std::move(scheme));
  }
  return out;
}

// schemes_ is declared before start_links_, so it is already filled when the filter reads it;
// swapping the two members would filter against an unbuilt vector.
DeepLinkFacility::DeepLinkFacility(std::vector<std::string> schemes, const std::vector<std::string>& start_arguments)
    : schemes_(std::move(schemes)), start_links_(platform::deep_links_in(start_arguments, schemes_)) {}

std::vector<std::string> DeepLinkFacility::current() const { return start_links_; }

void DeepLinkFacility::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void DeepLinkFacility::handle_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> links = platform::deep_links_in(arguments, schemes_);
  if (links.empty()) return;
  std::vector<Listener> listeners;
  {
    // Calling a copy outside the lock lets a listener call listen() or registration() without
    // deadlock; one added meanwhile hears only the next batch.
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(links);
}

void DeepLinkFacility::set_registration(Status status) {
  std::lock_guard lock(mutex_);
  registration_ = std::move(status);
}

Status DeepLinkFacility::registration() const {
  std::lock_guard lock(mutex_);
  return registration_;
}

LinkOrigin link_origin(std::string_view url) {
  LinkOrigin out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return out;
  for (char c : url.substr(0, colon)) out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
  for (char c : rest) out.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace quillmoth
