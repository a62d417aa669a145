/*
 * Checks the permission layer from end to end: the catalogue is turned into an access record, and
 * decide() is then asked which commands each window may run, with its answers held against lists
 * typed in by hand. The remote-grant case fills in a record of its own, because the shared one is
 * expected to hold local grants alone; the Glob case needs no record. Command keys look like
 * "plugin:window|close" and are put together from short names by keys_of().
 */
#include "app_config/capabilities.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillmoth::app_config {
namespace {

// Built on first use and kept for the life of the process, so the tests that call it read one
// const record and none can alter what another sees.
const AccessRecord& record() {
  static const AccessRecord r = [] {
    auto built = build_access_record(build_permission_catalogue());
    EXPECT_TRUE(built) << built.error();
    return *built;
  }();
  return r;
}

// Splits commands on whitespace, so "window" with "close show" gives plugin:window|close and
// plugin:window|show. The facility is the short name, without "core:", as in the record's keys.
std::set<std::string> keys_of(const std::string& facility, const std::string& commands) {
  std::set<std::string> out;
  std::istringstream in(commands);
  for (std::string c; in >> c;) out.insert("plugin:" + facility + "|" + c);
  return out;
}

// The lists as the product defines them, typed out independently of the declarations.
std::set<std::string> main_group_keys() {
  std::set<std::string> k;
  auto add = [&](const char* f, const char* cmds) { k.merge(keys_of(f, cmds)); };
  add("app", "bundle_type identifier name register_listener remove_listener supports_multiple_windows toolkit_version version");
  add("autostart", "disable enable is_enabled");
  add("dialog", "open");
  add("event", "emit emit_to listen unlisten");
  add("image", "from_bytes from_path new rgba size");
  add("menu", "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
              "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
              "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text");
  add("opener", "open_url reveal_item_in_dir");
  add("path", "basename dirname extname is_absolute join normalize resolve resolve_directory");
  add("resources", "close");
  add("tray", "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
              "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible");
  add("webview", "create_webview_window get_all_webviews internal_toggle_devtools webview_position webview_size");
  add("window", "activity_name available_monitors close current_monitor cursor_position get_all_windows hide "
                "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
                "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
                "is_resizable is_visible monitor_from_point outer_position outer_size primary_monitor "
                "scale_factor scene_identifier set_always_on_top set_focus set_position set_shadow set_size "
                "set_skip_taskbar show start_dragging theme title");
  return k;
}

// Puts each key of the table to decide() instead of reading the grants directly, so the result
// reflects label matching as well. The one label fills both label arguments. Keys absent from the
// table are not tried here; DecisionTable covers some of those.
std::set<std::string> granted_to(const std::string& window) {
  std::set<std::string> out;
  for (const auto& [key, grants] : record().table)
    if (decide(record(), key, window, window, Origin::local_page())) out.insert(key);
  return out;
}

TEST(Capabilities, ResolvedTableEqualsTheLiteralListsPerWindow) {
  // The main group's 109 keys plus plugin:window|minimize, which only login has, make 110; the
  // other keys of the smaller windows already occur in the main list.
  EXPECT_EQ(record().table.size(), 110u);
  auto main_keys = main_group_keys();
  ASSERT_EQ(main_keys.size(), 109u);
  for (const char* w : {"main", "panel-menu", "settings", "voice-hud"}) EXPECT_EQ(granted_to(w), main_keys) << w;
  EXPECT_EQ(granted_to("login"), keys_of("window", "close minimize set_focus set_size show start_dragging"));
  EXPECT_EQ(granted_to("account-confirm"), keys_of("window", "close set_focus show start_dragging"));
  EXPECT_EQ(granted_to("work-usage"), keys_of("window", "close set_focus show"));
  for (const auto& [key, grants] : record().table) {
    EXPECT_FALSE(grants.empty()) << key;
    for (const Grant& g : grants) {
      EXPECT_TRUE(g.local);
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope_ref);
    }
  }
  // These sizes count grants, not windows. By the lists above, close is open to seven windows
  // through four grants and set_size to five windows through two, so the main group's four windows
  // share one grant.
  EXPECT_EQ(record().table.at("plugin:window|close").size(), 4u);
  EXPECT_EQ(record().table.at("plugin:window|set_size").size(), 2u);
  EXPECT_EQ(record().table.at("plugin:window|minimize").size(), 1u);
}

TEST(Capabilities, AccessRecordCompanions) {
  EXPECT_TRUE(record().denied.empty());
  EXPECT_TRUE(record().command_scopes.empty());
  EXPECT_FALSE(record().app_access_list);
  ASSERT_EQ(record().facility_scopes.size(), 1u);
  const FacilityScope& opener = record().facility_scopes.at("opener");
  EXPECT_EQ(opener.allowed.size(), 4u);
  // The first and last entries pin the declared order of the URL patterns. The extra parentheses
  // keep the preprocessor from splitting the macro's arguments at the comma inside the braces.
  EXPECT_EQ(opener.allowed.front(), (nlohmann::json{{"url", "mailto:*"}}));
  EXPECT_EQ(opener.allowed.back(), (nlohmann::json{{"url", "https://*"}}));
  EXPECT_TRUE(opener.denied.empty());
}

struct DecisionCase {
  const char* command;
  const char* window;
  bool local;
  bool allowed;
};

// Near misses count as much as hits: a different case, an added character, a plural facility or an
// unknown label must each be refused. list_tasks has no "plugin:" prefix and is expected to pass
// from a local page even under a label that no list names, yet to fail from a remote one.
TEST(Capabilities, DecisionTable) {
  const DecisionCase cases[] = {
      {"plugin:window|minimize", "login", true, true},
      {"plugin:window|minimize", "main", true, false},
      {"plugin:window|minimize", "account-confirm", true, false},
      {"plugin:window|set_size", "login", true, true},
      {"plugin:window|set_size", "voice-hud", true, true},
      {"plugin:window|set_size", "account-confirm", true, false},
      {"plugin:window|start_dragging", "account-confirm", true, true},
      {"plugin:window|hide", "settings", true, true},
      {"plugin:window|hide", "login", true, false},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:dialog|save", "settings", true, false},
      {"plugin:webview|create_webview_window", "panel-menu", true, true},
      {"plugin:webview|create_webview", "main", true, false},
      {"plugin:webview|set_webview_size", "main", true, false},
      {"plugin:window|create", "main", true, false},
      {"plugin:window|maximize", "main", true, false},
      {"plugin:window|set_size_constraints", "main", true, false},
      {"plugin:window|set_title", "login", true, false},
      {"plugin:deep-link|get_current", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:Window|set_size", "main", true, false},
      {"plugin:window|set_size2", "main", true, false},
      {"plugin:windows|set_size", "main", true, false},
      {"plugin:window|set_size", "Main", true, false},
      {"plugin:window|set_size", "main-2", true, false},
      {"plugin:window|set_size", "", true, false},
      {"plugin:window|set_size", "main", false, false},
      {"plugin:event|listen", "main", false, false},
      {"list_tasks", "main", false, false},
      {"list_tasks", "login", true, true},
      {"list_tasks", "account-confirm", true, true},
      {"list_tasks", "no-such-window", true, true},
  };
  for (const DecisionCase& c : cases) {
    Origin origin = c.local ? Origin::local_page() : Origin::remote("http://127.0.0.1:8123/");
    auto d = decide(record(), c.command, c.window, c.window, origin);
    EXPECT_EQ(d.has_value(), c.allowed) << c.command << " from " << c.window << (c.local ? " (local)" : " (remote)");
    if (!d) {
      EXPECT_FALSE(d.error().empty());
    }
  }
}

// Puts four questions to one hand-built grant: a matching remote URL passes, another host fails, a
// local page fails because the grant is not local, and the first URL fails once the same grant is
// also listed as denied.
TEST(Capabilities, ARemoteGrantNeedsItsUrlPattern) {
  AccessRecord r;
  Grant g;
  g.local = false;
  g.remote_url = *Glob::compile("https://example.org/*");
  g.windows.push_back(*Glob::compile("main"));
  r.table["plugin:window|show"].push_back(g);
  EXPECT_TRUE(decide(r, "plugin:window|show", "main", "main", Origin::remote("https://example.org/a")));
  EXPECT_FALSE(decide(r, "plugin:window|show", "main", "main", Origin::remote("https://evil.org/a")));
  EXPECT_FALSE(decide(r, "plugin:window|show", "main", "main", Origin::local_page()));
  // push_back copies g, so the table and the denied list hold equal grants, and the last check
  // shows that the denial wins.
  r.denied["plugin:window|show"].push_back(g);
  EXPECT_FALSE(decide(r, "plugin:window|show", "main", "main", Origin::remote("https://example.org/a")));
}

// In the cases, "\\*" is the two-character pattern \*, which matches a real star only, and "**x"
// shows that adjacent stars act as one.
TEST(Glob, MatchesWholeTextWithStarsCrossingSlashes) {
  struct Case { const char* pattern; const char* text; bool match; };
  const Case cases[] = {
      {"main", "main", true},       {"main", "Main", false},      {"main", "main2", false},
      {"main", "", false},          {"https://*", "https://a/b/c?d", true},
      {"http://*", "https://a", false}, {"*", "", true},         {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},   {"m?in", "main", true},       {"\\*", "*", true},
      {"\\*", "x", false},          {"**x", "yyx", true},
  };
  for (const Case& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
  for (const char* bad : {"[abc]", "trailing\\"}) EXPECT_FALSE(Glob::compile(bad)) << bad;
}

// Patterns apply from the first byte and respect case, which is why a leading space or a scheme in
// capitals is refused. Setting with to true turns an otherwise accepted https URL into a refused
// one.
TEST(Capabilities, OpenerUrlScope) {
  const FacilityScope& s = record().facility_scopes.at("opener");
  struct Case { const char* url; bool with; bool allowed; };
  const Case cases[] = {
      {"https://example.org/a/b?c=1", false, true}, {"http://example.org", false, true},
      {"mailto:someone@example.org", false, true},  {"tel:+861234", false, true},
      {"https://example.org", true, false},         {"HTTPS://example.org", false, false},
      {"file:///etc/passwd", false, false},         {"quillmoth://auth?x=1", false, false},
      {"javascript:alert(1)", false, false},        {" https://example.org", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_in_scope(s, c.url, c.with), c.allowed) << c.url;
}

}  // namespace
}  // namespace quillmoth::app_config
