// Events from the back end to every front-end window ("tasks-updated", "surface-updated",
// "panel-layout" ...). The desktop shell serves the real sink; tests record what was sent.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmoth {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `payload` as event `name` to every window. Safe from any thread; a failure to
  // deliver is not reported (no caller acts on it).
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

// Keeps every event in order, with its payload as compact JSON text.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace quillmoth
