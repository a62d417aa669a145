// Reads the focused control of another application from the accessibility bus (AT-SPI 2
// over D-Bus), each question bounded in time so that a silent bus never holds up a paste.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/atspi/atspi_focus_facts.h"

namespace quillmoth::platform::atspi {

class FocusReader {
 public:
  // `budget` bounds one whole question (bus set-up included).
  explicit FocusReader(std::chrono::milliseconds budget = std::chrono::milliseconds(300));
  ~FocusReader();
  FocusReader(const FocusReader&) = delete;
  FocusReader& operator=(const FocusReader&) = delete;

  // The accessible that has the keyboard focus in the application run by process `pid`;
  // none when there is no accessibility bus, the application is not on it, nothing of it
  // has the focus, or the answer does not come within the budget. Safe from any thread;
  // never runs a main loop other than its own.
  std::optional<AccessibleFocus> focused_in(std::uint32_t pid);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoth::platform::atspi
