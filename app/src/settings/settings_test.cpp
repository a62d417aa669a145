/*
 * Checks how the settings record is written as JSON text and which texts read back into it. The
 * writing tests start from default_persisted_settings and compare exact text, so member names,
 * their order and the number format are all pinned. The reading tests start from kMinimal and vary
 * it, through with() for an added member or by replacing characters in place. Reading returns a
 * result that holds either a record or an error, so the tests assert success before they
 * dereference it.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

namespace quillmoth {
namespace {

// The smallest document that reads: the six required members.
constexpr const char* kMinimal =
    R"({"dockSide":"left","alwaysOnTop":false,"autostart":false,"focusMode":false,)"
    R"("historyRetentionDays":30,"adapters":{"codex":true,"cursor":true,"grokCli":true}})";

// kMinimal with one more member (or a replacement appended after it).
std::string with(const std::string& extra) {
  std::string doc = kMinimal;
  // Dropping the closing brace reopens the object for one more member. A name kMinimal already has
  // then stands twice in the text, which is how the repeat of "dockSide" further down is made.
  doc.pop_back();
  return doc + "," + extra + "}";
}

TEST(SettingsRecord, DefaultsWrittenInFileLayout) {
  const std::string expected = R"({
  "settingsTheme": "dark",
  "dockSide": "top",
  "dynamicIslandCompatible": false,
  "alwaysOnTop": true,
  "autoPinWhileRunning": false,
  "autostart": false,
  "focusMode": false,
  "historyRetentionDays": 7,
  "adapters": {
    "codex": true,
    "cursor": true,
    "grokCli": true,
    "geminiCli": true,
    "workBuddy": true,
    "marvis": true,
    "dshDesktop": true,
    "zcode": true,
    "antigravity": true
  },
  "voice": {
    "enabled": false,
    "hotkey": {
      "key": "RightAlt",
      "modifiers": [],
      "vkCode": 165
    },
    "hotkeys": [
      {
        "key": "RightAlt",
        "modifiers": [],
        "vkCode": 165
      }
    ],
    "triggerMode": "hold",
    "restoreClipboard": true,
    "playSoundCues": false,
    "maxDurationSecs": 120,
    "saveHistory": true
  },
  "monitorDocks": {},
  "doubleClickAction": "open-latest"
})";
  // The whole text is compared, so a changed default, a reordered member or another indent fails
  // here. The default record has no "mutedUntil", "cacheDirectory", "browserPath" or
  // "inputDevice", and the layout shows that such empty optionals are left out, not written as
  // null.
  EXPECT_EQ(serialize_persisted_settings_indented(default_persisted_settings()), expected);
}

TEST(SettingsRecord, OptionalTextsAndDocksWrittenInOrderCompact) {
  PersistedSettings s = default_persisted_settings();
  s.app.settings_theme = SettingsTheme::light;
  s.app.muted_until = "2030-01-01T00:00:00.000Z";
  s.app.cache_directory = "/data/缓存";
  // An empty text is still a value: it must be written as "" and not dropped the way an unset
  // optional is.
  s.app.browser_path = "";
  // The C++ escapes give a key with two backslashes, a dot and one more backslash. JSON doubles
  // each of them, so the raw literal searched for below has four and then two.
  s.monitor_docks["\\\\.\\DISPLAY1"] = {DockSide::right, 120.0};
  s.monitor_docks["0:0"] = {DockSide::left, 33.25};
  std::string text = serialize_persisted_settings(s);
  // Finding no space proves the compact form as long as none of the values set above contains one.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.find(R"("settingsTheme":"light","dockSide":"top")"), std::string::npos);
  EXPECT_NE(text.find(R"("autostart":false,"mutedUntil":"2030-01-01T00:00:00.000Z","focusMode":false)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("historyRetentionDays":7,"cacheDirectory":"/data/缓存","browserPath":"","adapters")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("0:0":{"side":"left","along":33.25})"), std::string::npos);
  EXPECT_NE(text.find(R"("\\\\.\\DISPLAY1":{"side":"right","along":120.0})"), std::string::npos);
  // What was written reads back the same.
  auto back = deserialize_persisted_settings(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// Members absent from kMinimal must equal the full defaults. That covers the six adapters it does
// not list and the whole voice record, whose "hotkeys" then holds the one default binding.
TEST(SettingsRecord, MinimalDocumentTakesMemberDefaults) {
  auto s = deserialize_persisted_settings(kMinimal);
  ASSERT_TRUE(s) << s.error();
  PersistedSettings expected = default_persisted_settings();
  expected.app.dock_side = DockSide::left;
  expected.app.always_on_top = false;
  expected.app.history_retention_days = 30;
  EXPECT_EQ(*s, expected);
}

// An unknown theme word falls back to dark, while other value types for it are rejected in the
// next test. Unknown members may even repeat, and a repeated monitor name keeps its last entry,
// here the array form of side and position.
TEST(SettingsRecord, AcceptedForms) {
  struct Case {
    std::string extra;
    std::function<void(const PersistedSettings&)> check;
  };
  const Case cases[] = {
      {R"("settingsTheme":"light")", [](auto& s) { EXPECT_EQ(s.app.settings_theme, SettingsTheme::light); }},
      {R"("settingsTheme":"Light")", [](auto& s) { EXPECT_EQ(s.app.settings_theme, SettingsTheme::dark); }},
      {R"("settingsTheme":"")", [](auto& s) { EXPECT_EQ(s.app.settings_theme, SettingsTheme::dark); }},
      {R"("settingsTheme":{"light":null})", [](auto& s) { EXPECT_EQ(s.app.settings_theme, SettingsTheme::light); }},
      {R"("mutedUntil":null)", [](auto& s) { EXPECT_FALSE(s.app.muted_until); }},
      {R"("cacheDirectory":"")", [](auto& s) { EXPECT_EQ(s.app.cache_directory, std::optional<std::string>("")); }},
      {R"("somethingNew":[1,2],"somethingNew":3)", [](auto& s) { EXPECT_EQ(s, *deserialize_persisted_settings(kMinimal)); }},
      {R"("monitorDocks":{"A":{"side":"top","along":1},"A":["left",120]})",
       [](auto& s) {
         // A failed ASSERT leaves just this lambda, but that is enough to keep at("A") from
         // throwing on a missing entry.
         ASSERT_EQ(s.monitor_docks.size(), 1u);
         // The extra parentheses keep the comma inside the braces from splitting the macro's
         // arguments.
         EXPECT_EQ(s.monitor_docks.at("A"), (MonitorDock{DockSide::left, 120.0}));
       }},
      {R"("monitorDocks":{"B":{"along":-5.5,"extra":true,"side":{"right":null}}})",
       [](auto& s) { EXPECT_EQ(s.monitor_docks.at("B"), (MonitorDock{DockSide::right, -5.5})); }},
      {R"("doubleClickAction":"whatever")", [](auto& s) { EXPECT_EQ(s.double_click_action, "whatever"); }},
  };
  for (const auto& c : cases) {
    auto s = deserialize_persisted_settings(with(c.extra));
    // Stops the whole test at the first text that does not read, since the check below needs a
    // record.
    ASSERT_TRUE(s) << c.extra << ": " << s.error();
    c.check(*s);
  }
}

TEST(SettingsRecord, UnreadableDocuments) {
  // Covers broken texts, missing members, repeats and wrong types. The cut at 40 characters ends
  // just after the opening quote of "autostart", so the text breaks off inside a name. The last
  // case uses an ordinary literal because a raw one would keep \xFF as four characters instead of
  // one byte that is invalid in UTF-8.
  const std::string cases[] = {
      "",
      "{}",
      "[]",
      "null",
      std::string("\xEF\xBB\xBF") + kMinimal,
      std::string(kMinimal) + " x",
      std::string(kMinimal).substr(0, 40),
      R"({"alwaysOnTop":false,"autostart":false,"focusMode":false,"historyRetentionDays":7,"adapters":{"codex":true,"cursor":true,"grokCli":true}})",
      with(R"("dockSide":"top")"),
      with(R"("settingsTheme":5)"),
      with(R"("settingsTheme":null)"),
      with(R"("alwaysOnTop":1)"),
      with(R"("alwaysOnTop":null)"),
      with(R"("historyRetentionDays":7.0)"),
      with(R"("historyRetentionDays":-1)"),
      with(R"("historyRetentionDays":"7")"),
      with(R"("historyRetentionDays":4294967296)"),
      with(R"("mutedUntil":5)"),
      with(R"("voice":{},"voice":{})"),
      with(R"("monitorDocks":{},"monitorDocks":{})"),
      with(R"("monitorDocks":null)"),
      with(R"("monitorDocks":{"A":["left"]})"),
      with(R"("monitorDocks":{"A":{"side":"left"}})"),
      with(R"("monitorDocks":{"A":{"side":"Left","along":1}})"),
      with(R"("doubleClickAction":null)"),
      with(R"("doubleClickAction":"none","doubleClickAction":"none")"),
      with(R"("doubleClickAction":1)"),
      with(R"("adapters":{"codex":true,"cursor":true})"),
      with(R"("voice":{"triggerMode":"Hold"})"),
      with("\"browserPath\":\"\xFF\""),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(deserialize_persisted_settings(text)) << "accepted: " << text;
  }
  // The dock word is strict and case-sensitive; its object form is accepted.
  std::string doc = kMinimal;
  // The word is replaced in place because a second "dockSide" would fail as a repeat, whatever its
  // value. Six is the length of "left" with its quotes, and each replacement works on a fresh
  // copy, so the offset stays right.
  std::size_t at = doc.find("\"left\"");
  EXPECT_FALSE(deserialize_persisted_settings(std::string(doc).replace(at, 6, "\"Left\"")));
  EXPECT_FALSE(deserialize_persisted_settings(std::string(doc).replace(at, 6, "\"bottom\"")));
  auto object_form = deserialize_persisted_settings(std::string(doc).replace(at, 6, R"({"right":null})"));
  ASSERT_TRUE(object_form) << object_form.error();
  EXPECT_EQ(object_form->app.dock_side, DockSide::right);
}

TEST(SettingsRecord, NonFiniteDockPositionStillReadsBack) {
  PersistedSettings s = default_persisted_settings();
  s.monitor_docks["M"] = {DockSide::top, std::numeric_limits<double>::quiet_NaN()};
  auto back = deserialize_persisted_settings(serialize_persisted_settings_indented(s));
  ASSERT_TRUE(back) << back.error();
  // Compares the one member, not the whole record: NaN is unequal to itself, so a comparison with
  // s could not succeed. The position is expected to come back as 0.0.
  EXPECT_EQ(back->monitor_docks.at("M").along, 0.0);
}

}  // namespace
}  // namespace quillmoth
