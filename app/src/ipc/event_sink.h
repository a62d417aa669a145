// Events from the back end to every front-end window ("tasks-updated", "surface-updated",
// "panel-layout" ...). The desktop shell serves the real sink; the tests' recording sink lives in the test support library.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmoth {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `payload` as event `name` to every window. Safe from any thread; a failure to
  // deliver is not reported (no caller acts on it).
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace quillmoth
