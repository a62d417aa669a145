/*
 * Turns a compact table of facilities into a catalogue of permissions and resolves names against
 * it. build_permission_catalogue() makes an allow and a deny permission for each declared command,
 * adds the exceptions and attaches the default set; expand() then follows a qualified name through
 * nested sets down to single permissions and gathers their commands and URL scopes. Set members
 * stay plain names until that point, so a misspelt member is found by expand() and not while
 * building. Facility ids keep their "core:" prefix in the catalogue and lose it only in command
 * keys.
 */
#include "app_config/permission_catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "base/util/json_types.h"

namespace quillmoth::app_config {
namespace {
using Names = std::initializer_list<std::string_view>;

// A permission that does not follow the naming rule.
struct Exception {
  std::string_view identifier;
  std::string_view allows;   // empty: allows no command
  std::string_view denies;   // empty: denies no command
  bool url_scope = false;    // carries the opener's default URL patterns
};

// One facility as declared: its commands (each gets "allow-" and "deny-" by the naming
// rule), its default set's members in stored order, and any exceptions.
struct FacilityDecl {
  // The views and lists in this struct do not own their elements; that works because kFacilities
  // and its literals live as long as the program.
  std::string_view id;
  Names commands;
  Names default_members;
  std::initializer_list<Exception> exceptions = {};
};

// The opener's default URL patterns, in stored order.
constexpr std::string_view kDefaultUrlPatterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Row order does not matter, as the catalogue is a map, but the order of the default members is
// kept. The 176 commands below yield 352 permissions, and the five exceptions bring the total to
// 357. The "core" row has no commands; its default set names nine other sets, written in full
// because they belong to other facilities.
const FacilityDecl kFacilities[] = {
    {"autostart", {"disable", "enable", "is_enabled"},
     {"allow-enable", "allow-disable", "allow-is-enabled"}},
    {"core", {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
      "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
      "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
      "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "toolkit_version",
      "version"},
     {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier",
      "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
      "allow-supports-multiple-windows"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
      "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
      "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
      "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
      "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
      "allow-set-icon-as-template", "allow-set-icon-with-as-template",
      "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
      "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
      "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
      "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
      "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
      "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
      "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
      "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
      "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
      "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
      "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
      "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
      "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
      "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
      "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
      "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize",
      "unminimize"},
     {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
      "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
      "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
      "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable",
      "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
      "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
      "allow-scene-identifier", "allow-internal-toggle-maximize"}},
    {"deep-link", {"get_current", "is_registered", "register", "unregister"},
     {"allow-get-current"}},
    {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"},
     {{"allow-ask", "message", ""}, {"allow-confirm", "message", ""},
      {"deny-ask", "", "message"}, {"deny-confirm", "", "message"}}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"},
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"},
     {{"allow-default-urls", "", "", true}}},
};

// An empty view adds no command, so a permission with both empty can still exist just to carry a
// scope, as allow-default-urls does.
Permission make_permission(std::string_view id, std::string_view allows, std::string_view denies) {
  Permission p;
  p.identifier = std::string(id);
  if (!allows.empty()) p.allowed_commands.emplace_back(allows);
  if (!denies.empty()) p.denied_commands.emplace_back(denies);
  return p;
}

void add(FacilityManifest& m, Permission p) {
  // Copied first because p is moved from in the next call. insert_or_assign lets a later
  // permission replace an earlier one of the same identifier, so an exception would win over a
  // generated entry.
  std::string key = p.identifier;
  m.permissions.insert_or_assign(std::move(key), std::move(p));
}

}  // namespace

// Underscores become hyphens only in permission identifiers; commands keep theirs in command keys.
// Two commands of one facility that differed in just this way would share an identifier, and the
// later would replace the earlier.
std::string permission_suffix(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::string facility_name(std::string_view facility_id) {
  constexpr std::string_view prefix = "core:";
  if (facility_id.starts_with(prefix)) facility_id.remove_prefix(prefix.size());
  return std::string(facility_id);
}

// "core:window" and "set_size" give plugin:window|set_size. A facility declared as plain "window"
// would give the same key, so short names must stay distinct.
std::string command_key(std::string_view facility_id, std::string_view command) {
  return fmt::format("plugin:{}|{}", facility_name(facility_id), command);
}

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  for (const FacilityDecl& decl : kFacilities) {
    FacilityManifest m;
    for (std::string_view cmd : decl.commands) {
      std::string suffix = permission_suffix(cmd);
      // For set_size this adds allow-set-size and deny-set-size, each holding the original command
      // name with its underscore.
      add(m, make_permission("allow-" + suffix, cmd, ""));
      add(m, make_permission("deny-" + suffix, "", cmd));
    }
    for (const Exception& e : decl.exceptions) {
      Permission p = make_permission(e.identifier, e.allows, e.denies);
      if (e.url_scope) {
        // The scope is an optional, so it must be created before patterns can be added; each
        // pattern becomes an object with a single "url" key.
        p.allowed_scope.emplace();
        for (std::string_view pattern : kDefaultUrlPatterns) p.allowed_scope->push_back(SortedJson{{"url", pattern}});
      }
      add(m, std::move(p));
    }
    PermissionSet set{"default", "", {}};
    for (std::string_view member : decl.default_members) set.members.emplace_back(member);
    m.default_set = std::move(set);
    catalogue.emplace(std::string(decl.id), std::move(m));
  }
  return catalogue;
}

// Permissions come out of the map in byte order, so the allow- entries are read before the deny-
// ones. In "dialog", allow-ask comes first and notes message; allow-confirm and allow-message add
// nothing new, then open and save follow, giving message, open, save.
std::vector<std::string> facility_commands(const FacilityManifest& manifest) {
  std::vector<std::string> out;
  auto note = [&](const std::vector<std::string>& commands) {
    for (const auto& c : commands)
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  for (const auto& [id, p] : manifest.permissions) {
    note(p.allowed_commands);
    note(p.denied_commands);
  }
  return out;
}

namespace {

// Resolves one name and calls itself for each member of a set. path lists the sets now being
// expanded, outermost first, and out collects results from all levels. After a failure both may be
// left partly filled, so the caller must discard them.
Status expand_into(const PermissionCatalogue& catalogue, std::string_view qualified,
                   std::vector<std::string>& path, Expansion& out) {
  // The last colon is the split because facility ids may hold one themselves:
  // "core:window:allow-set-size" gives "core:window" and "allow-set-size".
  auto colon = qualified.rfind(':');
  if (colon == std::string_view::npos)
    return fail(fmt::format("permission name \"{}\" names no facility", qualified));
  std::string facility(qualified.substr(0, colon));
  std::string id(qualified.substr(colon + 1));
  auto mit = catalogue.find(facility);
  if (mit == catalogue.end()) return fail(fmt::format("unknown facility \"{}\"", facility));
  const FacilityManifest& m = mit->second;

  const PermissionSet* set = nullptr;
  // Sets are tried before permissions, so a permission that shared a set's identifier could not be
  // reached by name.
  if (id == "default" && m.default_set) {
    set = &*m.default_set;
  } else if (auto sit = m.permission_sets.find(id); sit != m.permission_sets.end()) {
    set = &sit->second;
  }
  if (set) {
    std::string self(qualified);
    // Without this check a set that leads back to itself would recurse until the stack ran out.
    if (std::find(path.begin(), path.end(), self) != path.end())
      return fail(fmt::format("permission set \"{}\" contains itself", self));
    path.push_back(self);
    for (const std::string& member : set->members) {
      // A bare member belongs to the set's own facility.
      std::string name = member.find(':') == std::string::npos ? facility + ":" + member : member;
      if (auto st = expand_into(catalogue, name, path, out); !st) return st;
    }
    // Removing the finished set lets a sibling name it again without being taken for a loop. For
    // "core:default", path holds core:default and core:path:default while the first member is
    // expanded, then core:default alone before the second.
    path.pop_back();
    return {};
  }
  auto pit = m.permissions.find(id);
  if (pit == m.permissions.end())
    return fail(fmt::format("unknown permission \"{}\" of facility \"{}\"", id, facility));
  const Permission& p = pit->second;
  // Commands go into sets, so one reached twice is kept once; they are paired with the full
  // facility id, not the short name.
  for (const auto& c : p.allowed_commands) out.allowed.emplace(facility, c);
  for (const auto& c : p.denied_commands) out.denied.emplace(facility, c);
  // Scopes are appended to a vector, so a permission reached by two routes adds its patterns
  // twice.
  if (p.allowed_scope) out.allowed_scope.insert(out.allowed_scope.end(), p.allowed_scope->begin(), p.allowed_scope->end());
  if (p.denied_scope) out.denied_scope.insert(out.denied_scope.end(), p.denied_scope->begin(), p.denied_scope->end());
  return {};
}

}  // namespace

// Starts with an empty path and result, and returns the result only on success. For
// "opener:default" it holds open_url and reveal_item_in_dir as allowed, plus the four URL patterns
// that allow-default-urls brings.
Result<Expansion> expand(const PermissionCatalogue& catalogue, std::string_view qualified_name) {
  Expansion out;
  std::vector<std::string> path;
  if (auto st = expand_into(catalogue, qualified_name, path, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace quillmoth::app_config
