// Which built-in shell commands each window may call: the capability table resolved from
// declarations over the permission catalogue, the access record around it, and the decision.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config/glob.h"
#include "app_config/permission_catalogue.h"
#include "base/util/result.h"

namespace quillmoth::app_config {

// Where the calling page comes from. Only the shell may say a page is local.
struct Origin {
  bool local = false;
  std::string url;  // the remote page's URL; empty for local pages
  static Origin local_page() { return {true, {}}; }
  static Origin remote(std::string url) { return {false, std::move(url)}; }
};

struct Grant {
  // Execution context: local pages, or remote pages whose URL matches the pattern.
  bool local = true;
  std::optional<Glob> remote_url;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint64_t> scope_ref;
};

// Command key -> grants (never empty), byte order of keys.
using CapabilityTable = std::map<std::string, std::vector<Grant>>;

struct FacilityScope {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
};

struct AccessRecord {
  CapabilityTable table;
  CapabilityTable denied;
  std::map<std::uint64_t, FacilityScope> command_scopes;
  std::map<std::string, FacilityScope> facility_scopes;  // keyed by facility name
  bool app_access_list = false;  // false: our own commands from local pages pass unchecked
};

// The window-label groups the table grants to.
inline constexpr std::string_view kMainGroup[] = {"main", "panel-menu", "settings", "voice-hud"};

// Builds the capability table (110 keys) from the per-group permission declarations.
// Fails when a declared permission does not resolve or a window pattern does not compile.
Result<CapabilityTable> build_capability_table(const PermissionCatalogue& catalogue);

// The access record: the table, empty denied table and scope store, the opener's
// facility-wide URL scope, and no access list for our own commands.
Result<AccessRecord> build_access_record(const PermissionCatalogue& catalogue);

// The text of a refusal (ours: the wording of the refusal is the shell's choice).
std::string refusal_text(std::string_view command, std::string_view window);

// Decides a call. A "plugin:" name is looked up in the tables; any other name is one of
// our own commands, which passes from a local page and is refused from a remote one.
// Allowed: the grants that matched (empty for our own commands). Refused: the error text.
Result<std::vector<const Grant*>> decide(const AccessRecord& record, std::string_view command,
                                         std::string_view window, std::string_view webview,
                                         const Origin& origin);

// The opener's URL check: refuses any call that names a program to open with; otherwise
// the URL must match (whole text, case-sensitive) one allowed "url" pattern and no denied one.
bool url_in_scope(const FacilityScope& scope, std::string_view url, bool names_program);

}  // namespace quillmoth::app_config
