/*
 * Pins down the permission catalogue that build_permission_catalogue returns, from its overall
 * shape to what its names resolve to. The tests share one catalogue, built on first use and only
 * read afterwards, so they can run in any order. The first ones walk the stored manifests for
 * counts, order, naming and scopes; the last two pass qualified names through expand and compare
 * the resulting facility and command pairs. Figures in the later tests follow from the table of
 * the first: 92 commands for core:default is the sum of the core facilities' default counts.
 */
#include "app_config/permission_catalogue.h"

#include <gtest/gtest.h>

#include <numeric>

namespace quillmoth::app_config {
namespace {

// Gives a reference to one static object, so references and iterators the tests take from separate
// calls point into the same catalogue and stay valid.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue c = build_permission_catalogue();
  return c;
}

struct ManifestCase {
  const char* id;
  std::size_t commands, permissions, defaults;
  // Null, like last_permission, when the facility has no permissions of its own, as for core.
  const char* first_permission;
  const char* last_permission;
  // Default members are compared in the set's own order, which is not sorted: core:app begins with
  // allow-version, while its permissions begin with allow-app-hide.
  const char* first_default;
  const char* last_default;
};

// Rows must stand in the catalogue's iteration order, because the test steps through both
// together. Permissions are normally twice the commands, an allow and a deny for each. The dialog
// has 10 for 3 commands, since ask and confirm add four, and the opener 7, since
// allow-default-urls has no deny twin.
const ManifestCase kManifests[] = {
    {"autostart", 3, 6, 3, "allow-disable", "deny-is-enabled", "allow-enable", "allow-is-enabled"},
    {"core", 0, 0, 9, nullptr, nullptr, "core:path:default", "core:tray:default"},
    {"core:app", 15, 30, 8, "allow-app-hide", "deny-version", "allow-version",
     "allow-supports-multiple-windows"},
    {"core:event", 4, 8, 4, "allow-emit", "deny-unlisten", "allow-listen", "allow-emit-to"},
    {"core:image", 5, 10, 5, "allow-from-bytes", "deny-size", "allow-new", "allow-size"},
    {"core:menu", 22, 44, 22, "allow-append", "deny-text", "allow-new", "allow-set-icon"},
    {"core:path", 8, 16, 8, "allow-basename", "deny-resolve-directory", "allow-resolve-directory",
     "allow-is-absolute"},
    {"core:resources", 1, 2, 1, "allow-close", "deny-close", "allow-close", "allow-close"},
    {"core:tray", 12, 24, 12, "allow-get-by-id", "deny-set-visible", "allow-new",
     "allow-set-show-menu-on-left-click"},
    {"core:webview", 18, 36, 4, "allow-clear-all-browsing-data", "deny-webview-size",
     "allow-get-all-webviews", "allow-internal-toggle-devtools"},
    {"core:window", 78, 156, 28, "allow-activity-name", "deny-unminimize", "allow-get-all-windows",
     "allow-internal-toggle-maximize"},
    {"deep-link", 4, 8, 1, "allow-get-current", "deny-unregister", "allow-get-current",
     "allow-get-current"},
    {"dialog", 3, 10, 3, "allow-ask", "deny-save", "allow-message", "allow-open"},
    {"opener", 3, 7, 3, "allow-default-urls", "deny-reveal-item-in-dir", "allow-open-url",
     "allow-default-urls"},
};

TEST(PermissionCatalogue, EveryManifestHasItsCountsAndFirstAndLastEntries) {
  const auto& c = catalogue();
  // Fatal, because the loop advances the catalogue iterator once per row and would otherwise run
  // past the end of a shorter catalogue.
  ASSERT_EQ(c.size(), std::size(kManifests));
  std::size_t total = 0;
  auto it = c.begin();
  for (const ManifestCase& m : kManifests) {
    SCOPED_TRACE(m.id);
    ASSERT_EQ(it->first, m.id) << "catalogue order";
    const FacilityManifest& f = it->second;
    EXPECT_EQ(facility_commands(f).size(), m.commands);
    EXPECT_EQ(f.permissions.size(), m.permissions);
    total += f.permissions.size();
    ASSERT_TRUE(f.default_set);
    EXPECT_EQ(f.default_set->identifier, "default");
    EXPECT_EQ(f.default_set->description, "");
    // Every row expects at least one default, so once this holds, front() and back() below have an
    // element to read.
    ASSERT_EQ(f.default_set->members.size(), m.defaults);
    EXPECT_EQ(f.default_set->members.front(), m.first_default);
    EXPECT_EQ(f.default_set->members.back(), m.last_default);
    // An empty permission map has no first or last entry to dereference, so core skips this.
    if (m.first_permission) {
      EXPECT_EQ(f.permissions.begin()->first, m.first_permission);
      EXPECT_EQ(f.permissions.rbegin()->first, m.last_permission);
    }
    EXPECT_TRUE(f.permission_sets.empty());
    EXPECT_FALSE(f.global_scope_schema);
    ++it;
  }
  EXPECT_EQ(total, 357u);
}

TEST(PermissionCatalogue, PermissionsFollowTheNamingRuleApartFromTheNamedExceptions) {
  for (const auto& [facility, m] : catalogue()) {
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(facility + ":" + id);
      EXPECT_EQ(p.identifier, id);
      // One command at most over both lists together; allow-default-urls has none.
      EXPECT_LE(p.allowed_commands.size() + p.denied_commands.size(), 1u);
      EXPECT_FALSE(p.description || p.platforms || p.version);
      if (id.starts_with("allow-")) { EXPECT_TRUE(p.denied_commands.empty()); }
      if (id.starts_with("deny-")) { EXPECT_TRUE(p.allowed_commands.empty()); }
      // Ask and confirm permissions name the message command, so the rule would give allow-message
      // where the identifier is allow-ask. The opener's allow-default-urls names no command, so it
      // must leave the loop before the size check below.
      const bool exception = (facility == "dialog" && (id.ends_with("-ask") || id.ends_with("-confirm"))) ||
                             (facility == "opener" && id == "allow-default-urls");
      if (exception) continue;
      const auto& cmds = id.starts_with("allow-") ? p.allowed_commands : p.denied_commands;
      ASSERT_EQ(cmds.size(), 1u);
      std::string prefix = id.starts_with("allow-") ? "allow-" : "deny-";
      // Rebuilds the identifier from the command: set_size in core:window gives the suffix
      // set-size and so allow-set-size.
      EXPECT_EQ(prefix + permission_suffix(cmds[0]), id);
      EXPECT_FALSE(p.allowed_scope || p.denied_scope);
    }
  }
}

TEST(PermissionCatalogue, CommandsComeInByteOrderWithTheShellVersionBetweenItsNeighbours) {
  const auto& app = catalogue().at("core:app");
  auto cmds = facility_commands(app);
  EXPECT_TRUE(std::is_sorted(cmds.begin(), cmds.end()));
  auto pos = std::find(cmds.begin(), cmds.end(), "toolkit_version");
  // Must hold before the neighbours are read, as stepping from end() would not give them.
  ASSERT_NE(pos, cmds.end());
  EXPECT_EQ(*(pos - 1), "supports_multiple_windows");
  EXPECT_EQ(*(pos + 1), "version");
  const auto& window = catalogue().at("core:window").permissions;
  // Ranks a name by its steps from the start of the map, so the order tested is that of iteration.
  auto before = [&](const char* a, const char* b) {
    return std::distance(window.begin(), window.find(a)) < std::distance(window.begin(), window.find(b));
  };
  // A name that is a prefix of another comes first. The pairs below turn on a single byte: i
  // before k in size and skip, the hyphen before i in max-size and maximizable, n before t in
  // inner and internal.
  EXPECT_TRUE(before("allow-set-size", "allow-set-size-constraints"));
  EXPECT_TRUE(before("allow-set-size-constraints", "allow-set-skip-taskbar"));
  EXPECT_TRUE(before("allow-set-max-size", "allow-set-maximizable"));
  EXPECT_TRUE(before("allow-inner-size", "allow-internal-toggle-maximize"));
}

TEST(PermissionCatalogue, DialogAskAndConfirmNameTheMessageCommand) {
  const auto& d = catalogue().at("dialog").permissions;
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(d.at(id).allowed_commands, std::vector<std::string>{"message"}) << id;
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(d.at(id).denied_commands, std::vector<std::string>{"message"}) << id;
  // Five allow permissions yield three commands: the repeated message is listed once.
  EXPECT_EQ(facility_commands(catalogue().at("dialog")),
            (std::vector<std::string>{"message", "open", "save"}));
}

TEST(PermissionCatalogue, OnlyTheOpenerDefaultUrlsCarryAScope) {
  int scoped = 0;
  for (const auto& [facility, m] : catalogue())
    for (const auto& [id, p] : m.permissions)
      if (p.allowed_scope || p.denied_scope) ++scoped;
  EXPECT_EQ(scoped, 1);
  const Permission& urls = catalogue().at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  EXPECT_FALSE(urls.denied_scope);
  ASSERT_TRUE(urls.allowed_scope);
  // Gathers the scope into one JSON value for the comparison, in which the order of the array's
  // entries counts.
  nlohmann::json values = *urls.allowed_scope;
  EXPECT_EQ(values, nlohmann::json::parse(
                        R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_FALSE(catalogue().at("opener").permissions.contains("deny-default-urls"));
}

TEST(PermissionCatalogue, QualifiedNamesSplitAtTheLastColonAndSetsExpand) {
  // Splitting at the first colon would look for path:default in core; the last colon gives default
  // in core:path.
  auto path = expand(catalogue(), "core:path:default");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->allowed.size(), 8u);
  EXPECT_TRUE(path->denied.empty());

  auto core = expand(catalogue(), "core:default");
  ASSERT_TRUE(core) << core.error();
  // The nine core sets add up as 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92, in catalogue order
  // from core:app to core:window.
  EXPECT_EQ(core->allowed.size(), 92u);
  for (const auto& [facility, command] : core->allowed) EXPECT_NE(facility, "autostart");
  EXPECT_TRUE(core->allowed.contains({"core:webview", "internal_toggle_devtools"}));
  EXPECT_FALSE(core->allowed.contains({"core:webview", "create_webview_window"}));
  EXPECT_FALSE(core->allowed.contains({"core:window", "set_size"}));

  auto one = expand(catalogue(), "core:window:allow-set-size");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->allowed, (std::set<std::pair<std::string, std::string>>{{"core:window", "set_size"}}));

  // In turn: no colon at all, an unknown facility, an unknown permission in a known facility, and
  // a facility's own name, which splits into core and path, and core has no entry called path.
  for (const char* bad : {"core", "nowhere:default", "core:window:allow-fly", "core:path"})
    EXPECT_FALSE(expand(catalogue(), bad)) << bad;
}

TEST(PermissionCatalogue, DefaultSetsHoldNoDenyAndSelectTheRightCommands) {
  for (const auto& [facility, m] : catalogue())
    for (const auto& member : m.default_set->members) EXPECT_FALSE(member.starts_with("deny-")) << facility;
  // Drops the facility and keeps the command names. A failed expansion is recorded and yields an
  // empty set; a fatal assertion cannot be used in a lambda that returns a value.
  auto commands = [](const char* name) {
    std::set<std::string> out;
    auto e = expand(catalogue(), name);
    EXPECT_TRUE(e) << name;
    if (e) for (const auto& [f, c] : e->allowed) out.insert(c);
    return out;
  };
  EXPECT_EQ(commands("dialog:default"), (std::set<std::string>{"message", "open", "save"}));
  EXPECT_EQ(commands("deep-link:default"), (std::set<std::string>{"get_current"}));
  // Three default members give two commands, since allow-default-urls contributes only its four
  // scope entries, counted below.
  EXPECT_EQ(commands("opener:default"), (std::set<std::string>{"open_url", "reveal_item_in_dir"}));
  EXPECT_EQ(expand(catalogue(), "opener:default")->allowed_scope.size(), 4u);
  auto window = commands("core:window:default");
  EXPECT_EQ(window.size(), 28u);
  EXPECT_TRUE(window.contains("internal_toggle_maximize"));
  // The internal toggle is granted by default, but the public commands that change the window are
  // not.
  for (const char* out : {"toggle_maximize", "maximize", "unmaximize", "set_title", "close"})
    EXPECT_FALSE(window.contains(out)) << out;
  EXPECT_EQ(commands("core:app:default").size(), 8u);
  EXPECT_FALSE(commands("core:app:default").contains("app_hide"));
}

}  // namespace
}  // namespace quillmoth::app_config
