// The event sink of the tests: every event the back end sends, kept in order with its
// payload as compact JSON text.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/event_sink.h"

namespace quillmoth {

// Keeps every event in order, with its payload as compact JSON text.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
    }
    if (on_emit) on_emit(name, payload);
  }
  // Called on the emitting thread after each event is kept; set before the events start.
  std::function<void(std::string_view, const nlohmann::ordered_json&)> on_emit;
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
