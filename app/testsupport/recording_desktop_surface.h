// The main-window port of the tests: records the calls it gets and keeps the pinned flag.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_surface_port.h"

namespace quillmoth {

// Records the calls in order ("show", "place:<layout>").
class RecordingDesktopSurface final : public DesktopSurfacePort {
 public:
  Status show_main_window() override {
    record("show");
    return {};
  }
  Status place_main_window_for_mode(const SurfaceLayout& layout, std::optional<SurfaceSize> size,
                                    std::optional<bool> island) override {
    record("place:" + layout + (size ? ":size" : "") + (island ? ":island" : ""));
    return {};
  }
  bool main_window_pinned() const override { return pinned_; }
  void set_main_window_pinned(bool pinned) override { pinned_ = pinned; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<bool> pinned_ = false;
};

}  // namespace quillmoth
