/*
 * Looks up, sets, reads and writes the per-agent switches, all driven by the kAdapterSwitches
 * table. Each entry ties a JSON key and a task source to a pointer to member, so the functions
 * need no branch per agent.
 */
#include "settings/settings_adapters.h"

namespace quillmoth {
namespace {

// Copied from the table at compile time, so index i means the same switch in both arrays.
constexpr std::array<std::string_view, 9> kKeys = [] {
  std::array<std::string_view, 9> keys{};
  for (std::size_t i = 0; i < kAdapterSwitches.size(); ++i) keys[i] = kAdapterSwitches[i].key;
  return keys;
}();

// "codex", "cursor" and "grokCli" must be present in the object form.
constexpr std::size_t kRequiredSwitches = 3;

constexpr jsondoc::RecordShape kShape{"struct AdapterToggles", kKeys, kRequiredSwitches, kKeys.size()};

}  // namespace

std::optional<AdapterSwitch> adapter_switch_for(TaskSource source) {
  for (const auto& sw : kAdapterSwitches) {
    if (sw.source == source) return sw;
  }
  return std::nullopt;
}

bool adapter_switch_on(const AdapterToggles& toggles, TaskSource source) {
  auto sw = adapter_switch_for(source);
  // The pointer to member picks the field in the given record; a source without a switch is let
  // through.
  return sw ? toggles.*(sw->member) : true;
}

bool set_adapter_switch_value(AdapterToggles& toggles, TaskSource source, bool on) {
  auto sw = adapter_switch_for(source);
  if (!sw) return false;
  toggles.*(sw->member) = on;
  return true;
}

std::optional<std::size_t> visit_adapter_toggles_key(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  return std::nullopt;
}

Result<AdapterToggles> deserialize_adapter_toggles(const jsondoc::Value& value) {
  AdapterToggles toggles;
  auto seen = jsondoc::read_record(value, kShape, [&](std::size_t i, const jsondoc::Value& v) -> Status {
    auto on = jsondoc::read_switch(v);
    if (!on) return fail(on.error());
    // The index is the key's place in kKeys or, for an array, the value's position.
    toggles.*(kAdapterSwitches[i].member) = *on;
    return {};
  });
  if (!seen) return fail(seen.error());
  // This works because the required switches are the first three table entries; reordering the
  // table would change which keys are required.
  for (std::size_t i = 0; i < kRequiredSwitches; ++i) {
    if (!(*seen)[i]) return fail(jsondoc::missing_field(kKeys[i]));
  }
  return toggles;
}

Result<std::optional<AdapterToggles>> deserialize_adapter_toggles_field(const jsondoc::Value& value) {
  if (value.is_null()) return std::optional<AdapterToggles>();
  auto toggles = deserialize_adapter_toggles(value);
  if (!toggles) return fail(toggles.error());
  return std::optional<AdapterToggles>(*toggles);
}

nlohmann::ordered_json serialize_adapter_toggles(const AdapterToggles& toggles) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& sw : kAdapterSwitches) out[std::string(sw.key)] = toggles.*(sw.member);
  return out;
}

}  // namespace quillmoth
