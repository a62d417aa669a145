// Overlay windows as records for tests: the click-through state by label and made-up ids.
#pragma once

#include <map>
#include <string>

#include "platform/overlay_window.h"

namespace quillmoth::platform {

class FakeOverlayWindows final : public OverlayWindows {
 public:
  Status set_click_through(std::string_view label, bool through) override {
    click_through[std::string(label)] = through;
    return {};
  }
  std::optional<std::uint64_t> native_id(std::string_view label) const override {
    auto it = ids.find(std::string(label));
    return it == ids.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  }
  void renew_drawing(std::string_view label) override { ++renewals[std::string(label)]; }
  std::map<std::string, bool> click_through;
  std::map<std::string, int> renewals;
  std::map<std::string, std::uint64_t> ids;
};

}  // namespace quillmoth::platform
