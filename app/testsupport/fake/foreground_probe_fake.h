// An in-memory desktop for tests of the foreground checks: one window in front with its
// process, class and focus facts, and a work area per window (0: under the pointer).
#pragma once

#include <map>

#include "platform/foreground_probe.h"

namespace quillmoth::platform {

class FakeForegroundProbe final : public ForegroundProbe {
 public:
  std::uint64_t front = 0;
  std::uint32_t pid = 0;
  std::optional<std::string> image;
  std::optional<std::string> cls;
  bool shell = false;
  FocusFacts focus;
  std::map<std::uint64_t, WorkArea> areas;
  bool sees_all = true;

  std::uint64_t foreground_window() override { return front; }
  bool sees_every_window() override { return sees_all; }
  std::uint32_t window_pid(std::uint64_t) override { return pid; }
  std::optional<std::string> process_image_name(std::uint32_t p) override {
    return p == 0 ? std::nullopt : image;
  }
  std::optional<std::string> window_class(std::uint64_t) override { return cls; }
  bool is_shell_surface(std::uint64_t) override { return shell; }
  std::optional<WorkArea> work_area(std::uint64_t window) override {
    auto it = areas.find(window);
    if (it == areas.end()) return std::nullopt;
    return it->second;
  }
  FocusFacts focus_facts(std::uint64_t) override { return focus; }
};

}  // namespace quillmoth::platform
