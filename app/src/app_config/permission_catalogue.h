// The shell's vocabulary of permissions: one manifest per built-in facility, generated
// from a compact declaration (commands, default-set members, exceptions) by the naming rule.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"

namespace quillmoth::app_config {

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;  // at most one command in this catalogue
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> allowed_scope;  // only "opener:allow-default-urls"
  std::optional<std::vector<nlohmann::json>> denied_scope;
  std::optional<std::string> description;     // absent throughout
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Stored order, never re-sorted. Same-facility members are bare ids, others qualified.
  std::vector<std::string> members;
};

struct FacilityManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // byte order of identifiers
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Facility identifier -> manifest, in byte order of the identifiers.
using PermissionCatalogue = std::map<std::string, FacilityManifest>;

// Builds the whole catalogue (14 facilities, 357 permissions).
PermissionCatalogue build_permission_catalogue();

// The command name a permission stands for under the naming rule: "set_size" -> "set-size".
std::string permission_suffix(std::string_view command);

// Facility identifier without a leading "core:" ("core:window" -> "window", "opener" -> "opener").
std::string facility_name(std::string_view facility_id);

// "plugin:<facility name>|<command>".
std::string command_key(std::string_view facility_id, std::string_view command);

// The commands of a facility in catalogue order: first occurrence when its permissions
// are taken in byte order.
std::vector<std::string> facility_commands(const FacilityManifest& manifest);

// What a permission or set stands for once every nested set is expanded.
struct Expansion {
  std::set<std::pair<std::string, std::string>> allowed;  // (facility id, command)
  std::set<std::pair<std::string, std::string>> denied;
  std::vector<nlohmann::json> allowed_scope;
  std::vector<nlohmann::json> denied_scope;
};

// Expands a qualified name ("core:path:default", "core:window:allow-set-size"), split at
// its last colon. Fails for an unknown facility, permission or set, or for a set that
// (directly or not) contains itself.
Result<Expansion> expand(const PermissionCatalogue& catalogue, std::string_view qualified_name);

}  // namespace quillmoth::app_config
