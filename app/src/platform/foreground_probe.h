// The foreground-window port: which window is in front, its process, its class, the
// work area of its monitor, and what the accessibility layer says about the control that
// has the keyboard focus. Read-only; every fact it cannot read is reported as none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillmoth::platform {

// left, top, right, bottom in physical pixels.
struct WorkArea {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const WorkArea&) const = default;
};

// What can be observed about the focus inside the window in front. Each optional fact
// is none when it cannot be read; the switches without a value default to false.
struct FocusFacts {
  bool caret_present = false;                 // the window's thread shows a text caret
  std::optional<std::string> focus_class;     // class of the focused native control
  bool focus_read_only = false;               // that control is a read-only edit
  // From the accessibility layer (UI Automation control-type numbers):
  std::optional<int> control_type;
  std::optional<bool> enabled;
  std::optional<std::string> element_class;
  std::optional<bool> text_edit;              // the element offers text editing
  std::optional<bool> value_pattern;          // the element has a settable value
  std::optional<bool> value_read_only;
  std::optional<bool> caret_active;           // a document's caret is active ...
  std::optional<bool> caret_read_only;        // ... over read-only text
};

class ForegroundProbe {
 public:
  virtual ~ForegroundProbe() = default;
  // The window in front; 0 when there is none (or, see sees_every_window, none it can see).
  virtual std::uint64_t foreground_window() = 0;
  // False where some windows are out of the probe's sight (the native clients of a
  // Wayland session): no window in front then means an unknown one, not none.
  virtual bool sees_every_window() { return true; }
  // The process that owns the window; 0 when unknown.
  virtual std::uint32_t window_pid(std::uint64_t window) = 0;
  // The file name (last path part) of the process's program; none when unreadable.
  virtual std::optional<std::string> process_image_name(std::uint32_t pid) = 0;
  // The window's class name; none when unreadable.
  virtual std::optional<std::string> window_class(std::uint64_t window) = 0;
  // A desktop-shell surface (task bar, dock, desktop) rather than an application window.
  virtual bool is_shell_surface(std::uint64_t window) = 0;
  // The work area of the monitor nearest the window (0: the monitor under the pointer).
  virtual std::optional<WorkArea> work_area(std::uint64_t window) = 0;
  // What can be read about the focused control of the window.
  virtual FocusFacts focus_facts(std::uint64_t window) = 0;
};

}  // namespace quillmoth::platform
