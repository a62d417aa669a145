// The nine per-agent switches of the settings and the one mapping from a task source to
// its switch, which the inbox, the bind test, the monitors and the adapter commands share.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/task_source.h"
#include "base/util/json_document.h"
#include "base/util/result.h"

namespace quillmoth {

struct AdapterToggles {
  bool codex = true;
  bool cursor = true;
  bool grok_cli = true;
  bool gemini_cli = true;
  bool work_buddy = true;
  bool marvis = true;
  bool dsh_desktop = true;
  bool zcode = true;
  bool antigravity = true;

  bool operator==(const AdapterToggles&) const = default;
};

// One switch: its JSON key, the task source it guards and its member.
struct AdapterSwitch {
  std::string_view key;
  TaskSource source;
  bool AdapterToggles::*member;
};

// The nine switches in declaration order (also the key order on writing).
inline constexpr std::array<AdapterSwitch, 9> kAdapterSwitches = {{
    {"codex", TaskSource::codex, &AdapterToggles::codex},
    {"cursor", TaskSource::cursor, &AdapterToggles::cursor},
    {"grokCli", TaskSource::grok_cli, &AdapterToggles::grok_cli},
    {"geminiCli", TaskSource::gemini_cli, &AdapterToggles::gemini_cli},
    {"workBuddy", TaskSource::workbuddy, &AdapterToggles::work_buddy},
    {"marvis", TaskSource::marvis, &AdapterToggles::marvis},
    {"dshDesktop", TaskSource::dsh_desktop, &AdapterToggles::dsh_desktop},
    {"zcode", TaskSource::zcode, &AdapterToggles::zcode},
    {"antigravity", TaskSource::antigravity, &AdapterToggles::antigravity},
}};

// The switch that guards `source`; none for unknown, which has no switch.
std::optional<AdapterSwitch> adapter_switch_for(TaskSource source);

// Whether events of `source` are let through: its switch, and true for unknown.
bool adapter_switch_on(const AdapterToggles& toggles, TaskSource source);

// Sets the switch of `source`; does nothing for unknown. Gives whether a switch exists.
bool set_adapter_switch_value(AdapterToggles& toggles, TaskSource source, bool on);

// The index of a switch key (exact, case counts); none for any other name.
std::optional<std::size_t> visit_adapter_toggles_key(std::string_view key);

// Reads the switches: an object by key ("codex", "cursor", "grokCli" required, the
// error names the first absent one; the other six default to on; other keys skipped; a
// key twice fails), or an array of 3 to 9 booleans by position (the rest on). Any other
// value fails naming "struct AdapterToggles".
Result<AdapterToggles> deserialize_adapter_toggles(const jsondoc::Value& value);

// The "adapters" member of a settings update: null gives none (switches unchanged).
Result<std::optional<AdapterToggles>> deserialize_adapter_toggles_field(const jsondoc::Value& value);

// One object with all nine keys in declaration order.
nlohmann::ordered_json serialize_adapter_toggles(const AdapterToggles& toggles);

}  // namespace quillmoth
