// The bridge's command line ("emit", "--source", "--event") and the answer each hook
// kind expects on standard output.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmoth::bridge {

inline constexpr std::string_view kUsage =
    "usage: quillmoth-bridge emit --source <codex|cursor|grok-cli|gemini-cli|zcode|antigravity> "
    "[--event <type>]";

struct EmitCommand {
  std::string source;                     // "unknown" when not given
  std::optional<std::string> event_type;  // the text after "--event", when given
};

// Reads the arguments after the program name. The first must be exactly "emit", else
// the error is the usage text. The source and event type are the arguments after the
// first "--source" and the first "--event", whatever they say; other words are ignored.
std::expected<EmitCommand, std::string> parse_command_line(std::span<const std::string> args);

// The answer line (without line break) for the source and hook event name:
// {"continue":true} for a prompt submission, {"decision":"allow"} for antigravity's
// "Stop", {} for everything else. Comparisons are exact.
std::string_view hook_answer(std::string_view source, std::string_view hook_event_name);

}  // namespace quillmoth::bridge
