/*
 * Checks how voice settings are read from JSON, written back and refused. The tests that read
 * settings go through read_voice(), which parses the text and hands the document to the
 * deserializer; one test also compares the serializer's exact output. The last test covers the
 * helpers for modifier names and trigger modes, which need no document.
 */
#include "settings/settings_voice.h"

#include <gtest/gtest.h>

namespace quillmoth {
namespace {

// The text must be well-formed JSON, since a syntax error fails the test here. A text that
// RefusedValues expects to fail, such as one with a repeated key, is therefore refused by the
// deserializer and not by the parser.
Result<VoiceSettings> read_voice(const std::string& text) {
  auto doc = jsondoc::parse_document(text);
  EXPECT_TRUE(doc) << text;
  return deserialize_voice_settings(*doc);
}

TEST(VoiceSettings, EmptyObjectGivesMemberDefaultsWithEmptyList) {
  auto v = read_voice("{}");
  ASSERT_TRUE(v) << v.error();
  VoiceSettings expected = default_voice_settings();
  // A missing list reads as empty, whatever default_voice_settings() puts in it.
  expected.hotkeys.clear();
  EXPECT_EQ(*v, expected);
  // The array form fills by position; an empty or short array keeps the rest.
  auto positional = read_voice("[true]");
  ASSERT_TRUE(positional);
  expected.enabled = true;
  EXPECT_EQ(*positional, expected);
}

TEST(VoiceSettings, ReadsEveryMemberAndWritesItBack) {
  // Mixes the accepted spellings: a binding as object or array, modifiers left out, a trigger mode
  // as string, null or single-key object, and an unknown member that is ignored.
  const std::string text =
      R"({"enabled":true,"hotkey":{"key":"F9","vkCode":120},)"
      R"("hotkeys":[["F9",["Ctrl"],120,"toggle"],{"key":"F10","modifiers":[],"vkCode":121,"triggerMode":null}],)"
      R"("triggerMode":{"toggle":null},"inputDevice":"","restoreClipboard":false,"playSoundCues":true,)"
      R"("maxDurationSecs":600,"saveHistory":false,"unknown":{"x":1}})";
  auto v = read_voice(text);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->hotkey, (VoiceHotkeySpec{"F9", {}, 120, std::nullopt}));
  ASSERT_EQ(v->hotkeys.size(), 2u);
  EXPECT_EQ(v->hotkeys[0], (VoiceHotkeySpec{"F9", {"Ctrl"}, 120, VoiceTriggerMode::toggle}));
  EXPECT_EQ(v->hotkeys[1].trigger_mode, std::nullopt);
  EXPECT_EQ(v->trigger_mode, VoiceTriggerMode::toggle);
  // An empty device name stays a present value and is not folded into "no device".
  EXPECT_EQ(v->input_device, std::optional<std::string>(""));
  EXPECT_EQ(v->max_duration_secs, 600u);
  // The output has one form whatever the input used: bindings become objects, empty modifiers are
  // written out, a binding without a trigger mode omits that member, and the unknown member is
  // gone.
  EXPECT_EQ(serialize_voice_settings(*v).dump(),
            R"({"enabled":true,"hotkey":{"key":"F9","modifiers":[],"vkCode":120},)"
            R"("hotkeys":[{"key":"F9","modifiers":["Ctrl"],"vkCode":120,"triggerMode":"toggle"},)"
            R"({"key":"F10","modifiers":[],"vkCode":121}],"triggerMode":"toggle","inputDevice":"",)"
            R"("restoreClipboard":false,"playSoundCues":true,"maxDurationSecs":600,"saveHistory":false})");
}

TEST(VoiceSettings, RefusedValues) {
  // Names are case-sensitive and numbers must be integers, so 120.0 fails although it is whole.
  // 4294967296 is one past what 32 unsigned bits hold, and 65536 one past 16 bits.
  const char* cases[] = {
      R"({"triggerMode":"Hold"})",
      R"({"triggerMode":"press"})",
      R"({"triggerMode":null})",
      R"({"triggerMode":{}})",
      R"({"triggerMode":{"hold":null,"toggle":null}})",
      R"({"maxDurationSecs":120.0})",
      R"({"maxDurationSecs":-1})",
      R"({"maxDurationSecs":4294967296})",
      R"({"maxDurationSecs":"120"})",
      R"({"enabled":1})",
      R"({"inputDevice":3})",
      R"({"hotkeys":null})",
      R"({"hotkey":null})",
      R"({"hotkey":{"key":"A","vkCode":65536}})",
      R"({"hotkey":{"key":"A","vkCode":-1}})",
      R"({"hotkey":{"key":"A"}})",
      R"({"hotkey":{"vkCode":65}})",
      R"({"hotkey":{"key":"A","vkCode":65,"modifiers":null}})",
      R"({"hotkey":{"key":"A","vkCode":65,"key":"B"}})",
      R"({"hotkey":["A",[]]})",
      R"({"hotkey":["A",[],65,null,1]})",
      R"({"hotkeys":[{"key":"A","vkCode":65,"triggerMode":"Toggle"}]})",
      R"({"enabled":true,"enabled":false})",
      "[false,null,[],\"hold\",null,true,false,120,true,true]",
      "\"voice\"",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(read_voice(text)) << "accepted: " << text;
  }
  // The message has to list the accepted spellings, so that someone editing the file by hand can
  // correct it.
  auto named = read_voice(R"({"triggerMode":"Hold"})");
  EXPECT_NE(named.error().text().find("`hold`"), std::string::npos) << named.error();
  EXPECT_NE(named.error().text().find("`toggle`"), std::string::npos) << named.error();
  EXPECT_NE(read_voice(R"({"hotkey":5})").error().text().find("struct VoiceHotkeySpec"), std::string::npos);
  EXPECT_NE(read_voice("5").error().text().find("struct VoiceSettings"), std::string::npos);
}

TEST(VoiceSettings, BindingArrayFormAndEdgeValues) {
  auto v = read_voice(R"({"hotkey":["RightAlt",[],165],"hotkeys":[["A",[],0,null]]})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->hotkey, right_alt_hotkey());
  EXPECT_EQ(v->hotkeys.at(0).vk_code, 0);  // read as it stands; normalisation drops it
  // The largest accepted code; RefusedValues holds its neighbour 65536.
  EXPECT_TRUE(read_voice(R"({"hotkey":{"key":"A","vkCode":65535}})"));
}

TEST(VoiceSettings, ModifierNamesAreExact) {
  EXPECT_TRUE(is_modifier_key_name("LeftCtrl"));
  EXPECT_TRUE(is_modifier_key_name("Win"));
  // No trimming, case folding or aliases.
  for (const char* name : {"ctrl", " Ctrl", "Control", "Super", ""}) EXPECT_FALSE(is_modifier_key_name(name)) << name;
  EXPECT_LT(*modifier_order("RightCtrl"), *modifier_order("LeftAlt"));
  EXPECT_LT(*modifier_order("RightShift"), *modifier_order("LeftWin"));
  EXPECT_EQ(*visit_trigger_mode_key("toggle"), VoiceTriggerMode::toggle);
  EXPECT_FALSE(visit_trigger_mode_key("TOGGLE"));
}

}  // namespace
}  // namespace quillmoth
