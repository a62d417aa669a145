/*
 * Turns the emit arguments into an EmitCommand and picks the JSON text that answers a hook, both
 * by exact, case-sensitive string comparison.
 */
#include "command_line.h"

namespace quillmoth::bridge {
namespace {

// The next argument is taken as it stands, even if it looks like an option: "--source --event"
// gives the source "--event".
std::optional<std::string> value_after(std::span<const std::string> args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;  // only the first occurrence counts
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<EmitCommand, std::string> parse_command_line(std::span<const std::string> args) {
  // args must begin at the command word, without the program name.
  if (args.empty() || args[0] != "emit") return std::unexpected(std::string(kUsage));
  EmitCommand cmd;
  cmd.source = value_after(args, "--source").value_or("unknown");
  cmd.event_type = value_after(args, "--event");
  return cmd;
}

std::string_view hook_answer(std::string_view source, std::string_view hook_event_name) {
  // These names get the same answer whatever the source is.
  if (hook_event_name == "UserPromptSubmit" || hook_event_name == "user_prompt_submit" ||
      hook_event_name == "beforeSubmitPrompt") {
    return R"({"continue":true})";
  }
  if (hook_event_name == "Stop" && source == "antigravity") return R"({"decision":"allow"})";
  return "{}";
}

}  // namespace quillmoth::bridge
