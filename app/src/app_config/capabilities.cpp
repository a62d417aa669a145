/*
 * Turns the permission declarations per window group into a lookup table and answers calls from
 * it. At start, build_access_record expands the declared names through the catalogue, files a
 * grant under the command keys they yield, and adds the opener's URL scope. Later, decide finds a
 * command's grants by key and keeps those that fit the calling window, webview and origin.
 * url_in_scope is a separate check on a URL, made against a FacilityScope and not the table.
 */
#include "app_config/capabilities.h"

#include <fmt/format.h>

#include <initializer_list>

namespace quillmoth::app_config {
namespace {

struct GrantDecl {
  std::initializer_list<std::string_view> windows;
  std::initializer_list<std::string_view> permissions;  // qualified names
};

// These declarations name windows and nothing else, so the grants built from them keep the
// defaults of Grant: local pages, no remote pattern, no webview patterns. A new window label gets
// no built-in command until it is listed here.
const GrantDecl kGrants[] = {
    {{"main", "panel-menu", "settings", "voice-hud"},
     {"core:default", "autostart:default", "dialog:allow-open", "opener:default",
      "core:webview:allow-create-webview-window", "core:window:allow-close",
      "core:window:allow-hide", "core:window:allow-show", "core:window:allow-set-focus",
      "core:window:allow-set-position", "core:window:allow-set-size",
      "core:window:allow-set-shadow", "core:window:allow-set-skip-taskbar",
      "core:window:allow-set-always-on-top", "core:window:allow-start-dragging"}},
    {{"login"},
     {"core:window:allow-close", "core:window:allow-minimize", "core:window:allow-set-focus",
      "core:window:allow-set-size", "core:window:allow-show",
      "core:window:allow-start-dragging"}},
    {{"account-confirm"},
     {"core:window:allow-close", "core:window:allow-set-focus", "core:window:allow-show",
      "core:window:allow-start-dragging"}},
    // The work usage page calls only the application's own command; it may close and
    // raise its own window.
    {{"work-usage"},
     {"core:window:allow-close", "core:window:allow-set-focus", "core:window:allow-show"}},
};

// The origin has to fit first; after that a match on either the webview or the window label is
// enough. A grant with both lists empty matches nothing.
bool grant_matches(const Grant& g, std::string_view window, std::string_view webview,
                   const Origin& origin) {
  if (origin.local != g.local) return false;
  if (!origin.local && !(g.remote_url && g.remote_url->matches(origin.url))) return false;
  for (const Glob& w : g.webviews)
    if (w.matches(webview)) return true;
  for (const Glob& w : g.windows)
    if (w.matches(window)) return true;
  return false;
}

}  // namespace

Result<CapabilityTable> build_capability_table(const PermissionCatalogue& catalogue) {
  CapabilityTable table;
  for (const GrantDecl& decl : kGrants) {
    Grant grant;
    for (std::string_view w : decl.windows) {
      auto glob = Glob::compile(w);
      if (!glob) return fail(glob.error().with_context(fmt::format("window pattern \"{}\": ", w)));
      grant.windows.push_back(std::move(*glob));
    }
    // Several permissions of one group can yield the same command. The set keeps the group's grant
    // from being filed twice under a key, which would make decide return it twice.
    std::set<std::string> keys;
    for (std::string_view name : decl.permissions) {
      auto e = expand(catalogue, name);
      if (!e) return fail(e.error());
      for (const auto& [facility, command] : e->allowed) keys.insert(command_key(facility, command));
    }
    // Groups add up under a shared key: "core:window:allow-close" is declared by all four groups,
    // so a command it allows ends up with four grants, one per group.
    for (const std::string& key : keys) table[key].push_back(grant);
  }
  return table;
}

Result<AccessRecord> build_access_record(const PermissionCatalogue& catalogue) {
  AccessRecord record;
  auto table = build_capability_table(catalogue);
  if (!table) return fail(table.error());
  record.table = std::move(*table);
  // Expanded again for its URL scope alone; the commands it allows are not added to the table
  // here.
  auto urls = expand(catalogue, "opener:allow-default-urls");
  if (!urls) return fail(urls.error());
  record.facility_scopes.insert_or_assign("opener", FacilityScope{urls->allowed_scope, {}});
  record.app_access_list = false;
  return record;
}

std::string refusal_text(std::string_view command, std::string_view window) {
  return fmt::format("{} not allowed on window \"{}\"", command, window);
}

// The returned pointers refer into record.table, so the record must outlive them and its table
// must stay unchanged meanwhile.
Result<std::vector<const Grant*>> decide(const AccessRecord& record, std::string_view command,
                                         std::string_view window, std::string_view webview,
                                         const Origin& origin) {
  const bool builtin = command.starts_with("plugin:");
  // An empty list is a success here, unlike an empty match further down, so callers must test the
  // Result and not the list's size. The application's own command from a remote page goes on to
  // the table lookup.
  if (!builtin && origin.local && !record.app_access_list) return std::vector<const Grant*>{};
  const std::string key(command);
  // The denied table is consulted before any grant and by key alone, so an entry there refuses the
  // command for every window and origin that gets this far.
  if (record.denied.contains(key)) return fail(ErrorKind::refused, refusal_text(command, window));
  auto it = record.table.find(key);
  if (it == record.table.end()) return fail(ErrorKind::refused, refusal_text(command, window));
  std::vector<const Grant*> matched;
  for (const Grant& g : it->second)
    if (grant_matches(g, window, webview, origin)) matched.push_back(&g);
  if (matched.empty()) return fail(ErrorKind::refused, refusal_text(command, window));
  return matched;
}

bool url_in_scope(const FacilityScope& scope, std::string_view url, bool names_program) {
  if (names_program) return false;
  auto hit = [&](const std::vector<nlohmann::json>& values) {
    for (const auto& v : values) {
      if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) continue;
      auto glob = Glob::compile(v["url"].get<std::string>());
      if (glob && glob->matches(url)) return true;
    }
    return false;
  };
  // A denied match wins over an allowed one, and an empty allowed list refuses every URL.
  return !hit(scope.denied) && hit(scope.allowed);
}

}  // namespace quillmoth::app_config
