/*
 * Checks reading, applying and normalising settings, each stage mostly on its own. JSON texts go
 * through the patch helper, while normalisation cases set fields of an AppSettings directly and
 * compare the result. Only the browser cases need the disk, for a real file under the test root.
 */
#include "settings/settings_patch.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace quillmoth {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so the texts must be valid JSON; a failed Result then
// comes from the patch reader alone.
Result<SettingsPatch> patch(const char* text) { return deserialize_settings_patch(json::parse(text)); }

VoiceHotkeySpec bind(std::string key, std::vector<std::string> mods, std::uint16_t vk) {
  return VoiceHotkeySpec{std::move(key), std::move(mods), vk, std::nullopt};
}

// "Autostart" differs from the known key only in case and must be ignored, so the expected patch
// leaves autostart unset. The retention of 14 comes through unchanged because reading does not
// normalise, and the dock side is accepted in its object form, {"right":null}.
TEST(SettingsPatch, ReadsMembersAndIgnoresNullAndUnknownKeys) {
  auto p = patch(R"({"alwaysOnTop":null,"settingsTheme":"Light","dockSide":{"right":null},"mutedUntil":"x",)"
                 R"("historyRetentionDays":14,"doubleClickAction":"anything","Autostart":true,"other":[1]})");
  ASSERT_TRUE(p) << p.error();
  SettingsPatch expected;
  expected.settings_theme = SettingsTheme::dark;
  expected.dock_side = DockSide::right;
  expected.muted_until = "x";
  expected.history_retention_days = 14;
  expected.double_click_action = "anything";
  EXPECT_EQ(*p, expected);
  EXPECT_EQ(*patch(R"({"unknownKey":1})"), SettingsPatch{});
}

// Several texts put a good autostart beside the bad member, to show that no partial patch is
// returned. Numbers are not converted from strings, fractions or negatives, and an adapters object
// without "grokCli" fails, although other switches may be left out, as the replacement test below
// shows.
TEST(SettingsPatch, OneBadMemberRefusesTheWholePatch) {
  for (const char* text : {R"({"autostart":true,"historyRetentionDays":-1})",
                           R"({"autostart":true,"historyRetentionDays":2.5})",
                           R"({"autostart":true,"historyRetentionDays":"7"})",
                           R"({"dockSide":"bottom"})", R"({"focusMode":0})", R"({"cacheDirectory":5})",
                           R"({"adapters":{"codex":true,"cursor":true}})", R"({"voice":{"triggerMode":"x"}})",
                           R"([1])"}) {
    EXPECT_FALSE(patch(text)) << "accepted: " << text;
  }
}

TEST(SettingsPatch, ArgumentErrorNamesPatchAndCommand) {
  auto missing = parse_settings_patch_arg(json::parse(R"({"other":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `patch` for command `update_settings`: command update_settings missing required key patch");
  auto bad = parse_settings_patch_arg(json::parse(R"({"patch":{"alwaysOnTop":"yes"}})"));
  ASSERT_FALSE(bad);
  // Only the start is compared, as the rest is the wording of the switch reader.
  EXPECT_TRUE(bad.error().text().starts_with("invalid args `patch` for command `update_settings`: invalid type"))
      << bad.error();
}

TEST(SettingsPatch, AppliesOnlyCarriedMembersAndReplacesNestedRecordsWhole) {
  PersistedSettings s = default_persisted_settings();
  // These values differ from what the readers fill in for omitted members, so merging into the old
  // records instead of replacing them would show: zcode would stay off and the length would stay
  // 60.
  s.app.adapters.zcode = false;
  s.app.voice.max_duration_secs = 60;
  s.app.focus_mode = true;
  auto p = patch(R"({"adapters":{"codex":false,"cursor":true,"grokCli":true},"voice":{"enabled":true}})");
  ASSERT_TRUE(p);
  apply_settings_patch(s, *p);
  EXPECT_TRUE(s.app.adapters.zcode);  // omitted from the object: back on
  EXPECT_FALSE(s.app.adapters.codex);
  EXPECT_EQ(s.app.voice.max_duration_secs, 120u);  // member default, not the old value
  EXPECT_TRUE(s.app.voice.hotkeys.empty());
  EXPECT_TRUE(s.app.focus_mode);
  // Applying leaves the hotkey list empty; normalisation is what fills it.
  AppSettings n = normalize_app_settings(s.app);
  EXPECT_EQ(n.voice.hotkeys, std::vector{right_alt_hotkey()});

  // Runs on the settings changed above: codex was switched off there, and a null adapters member
  // must not bring it back.
  auto keep = patch(R"({"adapters":null,"voice":null})");
  apply_settings_patch(s, *keep);
  EXPECT_FALSE(s.app.adapters.codex);
}

TEST(Normalize, RetentionFoldersAndDevice) {
  struct Retention {
    std::uint32_t in, out;
  };
  // The four permitted values pass through; 14 and the largest 32-bit value both fall back to 7.
  for (auto [in, out] : {Retention{0, 0}, Retention{1, 1}, Retention{7, 7}, Retention{30, 30}, Retention{14, 7},
                         Retention{4294967295u, 7}}) {
    AppSettings a;
    a.history_retention_days = in;
    EXPECT_EQ(normalize_app_settings(a).history_retention_days, out) << in;
  }

  namespace fs = std::filesystem;
  // The browser path must name a file on disk to survive. Its content does not matter, as
  // normalisation checks only that it is a regular file.
  fs::path file = testing::test_root() / "browser";
  testing::write_file(file, "#!");
  struct Folder {
    std::optional<std::string> cache_in, cache_out, browser_in, browser_out;
  };
  // Each row pairs a cache folder with a browser path to save records; the two are normalised
  // independently. The cache folder need not exist, unlike the browser.
  const Folder folders[] = {
      {"   ", std::nullopt, "   ", std::nullopt},
      {"  /data/cache \t", "/data/cache", " " + file.string() + "\n", file.string()},
      {"cache", std::nullopt, "browser", std::nullopt},
      {"D:\\cache", std::nullopt, testing::test_root().string(), std::nullopt},  // folder is no browser
      {std::nullopt, std::nullopt, (testing::test_root() / "missing").string(), std::nullopt},
  };
  for (const auto& f : folders) {
    AppSettings a;
    a.cache_directory = f.cache_in;
    a.browser_path = f.browser_in;
    AppSettings n = normalize_app_settings(a);
    EXPECT_EQ(n.cache_directory, f.cache_out) << f.cache_in.value_or("none");
    EXPECT_EQ(n.browser_path, f.browser_out) << f.browser_in.value_or("none");
  }

  AppSettings a;
  a.voice.input_device = "  ";
  EXPECT_EQ(normalize_app_settings(a).voice.input_device, std::nullopt);
  a.voice.input_device = " Mic 1 ";
  EXPECT_EQ(normalize_app_settings(a).voice.input_device, std::optional<std::string>("Mic 1"));
}

TEST(Normalize, RecordingLengthIsHeldTo15Through180) {
  struct Case {
    std::uint32_t in, out;
  };
  // Covers both limits and their neighbours: 15 and 180 stay, 181 drops to 180, and 0 rises to 15.
  for (auto [in, out] : {Case{0, 15}, Case{5, 15}, Case{15, 15}, Case{16, 16}, Case{180, 180}, Case{181, 180},
                         Case{600, 180}, Case{4294967295u, 180}}) {
    AppSettings a;
    a.voice.max_duration_secs = in;
    EXPECT_EQ(normalize_app_settings(a).voice.max_duration_secs, out) << in;
  }
}

// Each case gives the single hotkey and the list going in, and the list coming out. Where the list
// is not empty, the single hotkey must have no influence.
TEST(Normalize, HotkeyBindings) {
  struct Case {
    const char* name;
    VoiceHotkeySpec hotkey;
    std::vector<VoiceHotkeySpec> hotkeys;
    std::vector<VoiceHotkeySpec> expected;
  };
  std::vector<VoiceHotkeySpec> ten;
  // Ten bindings, F1 to F10 with codes 112 to 121, all distinct, so only the limit of eight can
  // remove any.
  for (std::uint16_t i = 0; i < 10; ++i) ten.push_back(bind("F" + std::to_string(i + 1), {}, 112 + i));
  const Case cases[] = {
      {"empty list seeded from hotkey", bind("F9", {}, 120), {}, {bind("F9", {}, 120)}},
      {"list wins over hotkey", bind("F9", {}, 120), {bind("A", {}, 65), bind("B", {}, 66)},
       {bind("A", {}, 65), bind("B", {}, 66)}},
      {"modifiers trimmed, filtered, sorted, unique", right_alt_hotkey(),
       {bind(" K ", {"Shift", "ctrl", " Ctrl ", "Ctrl"}, 75)}, {bind("K", {"Ctrl", "Shift"}, 75)}},
      {"same code and modifiers: first wins", right_alt_hotkey(),
       {bind("A", {"Alt"}, 65), bind("Other", {"Alt"}, 65), bind("A", {"Ctrl"}, 65)},
       {bind("A", {"Alt"}, 65), bind("A", {"Ctrl"}, 65)}},
      {"ten distinct: the first eight", right_alt_hotkey(), ten,
       std::vector<VoiceHotkeySpec>(ten.begin(), ten.begin() + 8)},
      {"blank keys and code 0 dropped: Right Alt", right_alt_hotkey(),
       {bind("  ", {}, 65), bind("A", {}, 0)}, {right_alt_hotkey()}},
      {"blank seed: Right Alt", bind("", {}, 120), {}, {right_alt_hotkey()}},
  };
  // Besides the list, checks that the single hotkey mirrors its first entry and that a second pass
  // changes nothing. The latter matters because settings are normalised again whenever they are
  // loaded.
  for (const auto& c : cases) {
    AppSettings a;
    a.voice.hotkey = c.hotkey;
    a.voice.hotkeys = c.hotkeys;
    AppSettings n = normalize_app_settings(a);
    EXPECT_EQ(n.voice.hotkeys, c.expected) << c.name;
    EXPECT_EQ(n.voice.hotkey, n.voice.hotkeys.front()) << c.name;
    EXPECT_EQ(normalize_app_settings(n), n) << c.name << " (idempotent)";
  }
  // A repeat among the first eight does not use up a place.
  std::vector<VoiceHotkeySpec> with_repeat = {ten[0], ten[0]};
  // Eleven entries: F1 twice, then F2 to F10. F1 to F8 must remain; if the repeat took a place, F8
  // would be lost.
  with_repeat.insert(with_repeat.end(), ten.begin() + 1, ten.end());
  AppSettings a;
  a.voice.hotkeys = with_repeat;
  EXPECT_EQ(normalize_app_settings(a).voice.hotkeys, std::vector<VoiceHotkeySpec>(ten.begin(), ten.begin() + 8));
}

TEST(Normalize, NothingGivesNormalisedDefaults) {
  // The defaults must already be in normalised form, or a first start would differ from them.
  EXPECT_EQ(normalize_app_settings(std::nullopt), default_persisted_settings().app);
  // " x" is no modifier, and "win" fails because case counts.
  EXPECT_EQ(normalize_hotkey_modifiers({"Win", " x", "LeftWin ", "win"}), (std::vector<std::string>{"Win", "LeftWin"}));
}

}  // namespace
}  // namespace quillmoth
