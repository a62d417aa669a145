#include "platform/portal/portal_kde_shortcuts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace quillmoth::platform::portal {
namespace {

constexpr int kQtAlt = 0x01000023, kQtControl = 0x01000021, kQtShift = 0x01000020, kQtF12 = 0x0100003b;
constexpr int kQtCtrlModifier = 0x04000000, kQtAltModifier = 0x08000000;

// kglobalaccel holds a lone Ctrl, Alt or Shift key as Qt's one key for both sides; a key
// of its own, or the modifier beside another key, is no such binding.
TEST(KdeShortcuts, ALoneModifierIsHeldWithoutItsSide) {
  struct Case {
    std::vector<int> keys;
    std::uint16_t vk;
    bool sideless;
  };
  const Case cases[] = {
      {{kQtAlt}, 0xA5, true},                           // Right Alt, as KDE 5.27 binds it
      {{kQtAlt}, 0xA4, true},
      {{kQtCtrlModifier | kQtAlt}, 0xA5, true},         // Ctrl + Right Alt
      {{kQtF12, kQtAlt | kQtAltModifier}, 0xA5, true},  // one of two keys
      {{kQtControl}, 0xA3, true},
      {{kQtShift}, 0xA1, true},
      {{kQtF12}, 0xA5, false},                          // the user gave it F12
      {{kQtAltModifier | kQtF12}, 0xA5, false},         // Alt+F12
      {{kQtControl}, 0xA5, false},
      {{}, 0xA5, false},
      {{kQtAlt}, 0x12, false},                          // Alt without a side: either is wanted
      {{0x01000022}, 0x5C, false},                      // a Win key is bound as itself
  };
  for (const auto& c : cases) EXPECT_EQ(binds_without_side(c.keys, c.vk), c.sideless) << c.vk << " " << c.keys.size();
}

TEST(KdeShortcuts, TheActiveKeysOfAnActionComeFromAllShortcutInfos) {
  const int alt[] = {kQtAlt}, f12[] = {kQtF12, kQtCtrlModifier | kQtF12};
  auto entry = [](const char* name, const int* keys, std::size_t n) {
    GVariant* fields[8] = {
        g_variant_new_string(name),        g_variant_new_string("语音输入"),
        g_variant_new_string("quillmoth_voice"), g_variant_new_string("quillmoth_voice"),
        g_variant_new_string("default"),   g_variant_new_string(""),
        g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, keys, n, sizeof(int)),
        g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, nullptr, 0, sizeof(int))};
    return g_variant_new_tuple(fields, 8);
  };
  GVariantBuilder rows;
  g_variant_builder_init(&rows, G_VARIANT_TYPE("a(ssssssaiai)"));
  g_variant_builder_add_value(&rows, entry("voice-Alt_R", alt, 1));
  g_variant_builder_add_value(&rows, entry("voice-CTRL-space", f12, 2));
  GVariant* reply = g_variant_ref_sink(g_variant_new("(@a(ssssssaiai))", g_variant_builder_end(&rows)));
  EXPECT_EQ(active_keys(reply, "voice-Alt_R"), std::vector<int>{kQtAlt});
  EXPECT_EQ(active_keys(reply, "voice-CTRL-space"), (std::vector<int>{kQtF12, kQtCtrlModifier | kQtF12}));
  EXPECT_EQ(active_keys(reply, "voice-F9"), std::vector<int>{});
  g_variant_unref(reply);
  EXPECT_EQ(active_keys(nullptr, "voice-Alt_R"), std::vector<int>{});
  EXPECT_EQ(kglobalaccel_component_path("quillmoth_voice"), "/component/quillmoth_voice");
  EXPECT_EQ(kglobalaccel_component_path("a-b.c"), "/component/a_b_c");
}

// KWin passes X clients the modifier keys typed elsewhere from "Modifiers" on; its
// default, and anything it does not know, passes none.
TEST(KdeShortcuts, KwinsLegacyX11SettingDecidesWhetherModifiersAreSeen) {
  struct Case {
    const char* kwinrc;
    bool passes;
  };
  const Case cases[] = {
      {"", false},
      {"[Xwayland]\nXwaylandEavesdrops=None\n", false},
      {"[Xwayland]\nXwaylandEavesdrops=Modifiers\n", true},
      {"[Xwayland]\r\nXwaylandEavesdrops = Combinations\r\n", true},
      {"[Xwayland]\nXwaylandEavesdrops[$i]=All\n", true},
      {"[Xwayland]\nXwaylandEavesdrops=Modifiers\nXwaylandEavesdrops=None\n", false},  // the last wins
      {"[Compositing]\nXwaylandEavesdrops=All\n[Xwayland]\nScale=1\n", false},         // another group's
      {"[Xwayland]\nXwaylandEavesdrops=modifiers\n", true},  // choices match without case
      {"[Xwayland]\nXwaylandEavesdrops=Everything\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_modifiers_to_x11(c.kwinrc), c.passes) << c.kwinrc;
}

// The user's kwinrc overrides the system's.
TEST(KdeShortcuts, TheUsersKwinrcOverridesTheSystems) {
  const auto root = std::filesystem::temp_directory_path() / ("qm-kwinrc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "user");
  std::filesystem::create_directories(root / "system");
  auto write = [](const std::filesystem::path& p, const char* text) { std::ofstream(p) << text; };
  const char* old_home = std::getenv("XDG_CONFIG_HOME");
  const char* old_dirs = std::getenv("XDG_CONFIG_DIRS");
  const std::string saved_home = old_home ? old_home : "", saved_dirs = old_dirs ? old_dirs : "";
  ::setenv("XDG_CONFIG_HOME", (root / "user").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "system").c_str(), 1);
  EXPECT_FALSE(kwin_passes_modifiers_to_x11());
  write(root / "system" / "kwinrc", "[Xwayland]\nXwaylandEavesdrops=Modifiers\n");
  EXPECT_TRUE(kwin_passes_modifiers_to_x11());
  write(root / "user" / "kwinrc", "[Xwayland]\nXwaylandEavesdrops=None\n");
  EXPECT_FALSE(kwin_passes_modifiers_to_x11());
  old_home ? ::setenv("XDG_CONFIG_HOME", saved_home.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  old_dirs ? ::setenv("XDG_CONFIG_DIRS", saved_dirs.c_str(), 1) : ::unsetenv("XDG_CONFIG_DIRS");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quillmoth::platform::portal
