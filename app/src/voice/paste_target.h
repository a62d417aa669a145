// Which application the user speaks into and whether its focused control takes typed
// text: the category hint for the speech service, the terminal and text-class tables, and
// the decision over the observed facts, kept pure so that every rule can be checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foreground_probe.h"

namespace quillmoth::voice {

struct VoiceTargetContext {
  std::optional<std::string> process_name;  // as the system reports it, case unchanged
  std::optional<std::string> app_category;
  bool work_area_valid = false;
  platform::WorkArea work_area;             // zeros when it cannot be read
  bool operator==(const VoiceTargetContext&) const = default;
};

// The category label of a process name (trimmed, ASCII lower-cased, compared exactly);
// other names give themselves lower-cased without a trailing ".exe"; ".exe" alone and
// blank names give none.
std::optional<std::string> app_category_of(std::optional<std::string_view> process_name);
// Terminal programs, which take typed text and paste with Ctrl+Shift+V on Linux.
bool is_terminal_process_name(std::optional<std::string_view> name);
// Class names of plain text-input controls ("edit", "richedit*", "scintilla*", ...).
bool is_text_input_class(std::optional<std::string_view> name);

// Everything the editability decision looks at.
struct EditabilityFacts {
  std::optional<std::string> process_name;
  std::optional<std::string> window_class;
  bool shell_surface = false;  // task bar, dock or desktop in front
  platform::FocusFacts focus;
};

// The ordered rules: shell surfaces, disabled and never-editable controls are refused;
// edits, combo boxes and documents by their patterns and read-only state; then
// terminals, the caret and the text-input classes.
bool decide_editable(const EditabilityFacts& facts);

// The application in front at this moment, with its category and work area; never fails.
VoiceTargetContext voice_classify_target(platform::ForegroundProbe& probe);

// Whether the focused control of the window in front takes typed text: false with no
// window in front or one of `own_windows` there; true for a window in front the probe
// cannot see. Logs the facts at debug level.
bool voice_target_editable(platform::ForegroundProbe& probe, const std::vector<std::uint64_t>& own_windows);

}  // namespace quillmoth::voice
