/*
 * Checks the switch table, both readable JSON forms, the refused inputs and the written text. Most
 * expectations start from a default record, in which every switch is on, and change single
 * members, so a value that lands in the wrong switch shows up as a difference.
 */
#include "settings/settings_adapters.h"

#include <gtest/gtest.h>

namespace quillmoth {
namespace {

// The text must be valid JSON, repeated keys included, so that a refusal comes from the switch
// reader and not from the parser.
Result<AdapterToggles> read(const char* text) {
  auto doc = jsondoc::parse_document(text);
  EXPECT_TRUE(doc) << text;
  return deserialize_adapter_toggles(*doc);
}

TEST(AdapterToggles, EachSourceHasItsOwnSwitchAndUnknownIsAlwaysOn) {
  for (TaskSource source : kAdapterSources) {
    // A fresh record each round leaves exactly one switch off, which would expose two sources
    // sharing one switch.
    AdapterToggles t;
    ASSERT_TRUE(set_adapter_switch_value(t, source, false));
    for (TaskSource other : kAllTaskSources) {
      EXPECT_EQ(adapter_switch_on(t, other), other != source) << task_source_text(source) << " vs "
                                                              << task_source_text(other);
    }
  }
  AdapterToggles all_off;
  for (TaskSource source : kAdapterSources) set_adapter_switch_value(all_off, source, false);
  EXPECT_TRUE(adapter_switch_on(all_off, TaskSource::unknown));
  EXPECT_FALSE(set_adapter_switch_value(all_off, TaskSource::unknown, false));
  EXPECT_EQ(adapter_switch_for(TaskSource::dsh_desktop)->key, "dshDesktop");
}

TEST(AdapterToggles, ReadsObjectAndPositionalForms) {
  // The unknown key holds a number, which shows that its value is not read as a switch; the six
  // absent switches stay on.
  AdapterToggles only_required = *read(R"({"codex":false,"cursor":true,"grokCli":true,"other":5})");
  AdapterToggles expected;
  expected.codex = false;
  EXPECT_EQ(only_required, expected);

  AdapterToggles positional = *read("[true,false,true]");
  expected = {};
  expected.cursor = false;
  EXPECT_EQ(positional, expected);

  // Only the ninth value is false, so a reader off by one place would turn off zcode, the eighth.
  AdapterToggles nine = *read("[true,true,true,true,true,true,true,true,false]");
  EXPECT_FALSE(nine.antigravity);
  EXPECT_TRUE(nine.zcode);
}

TEST(AdapterToggles, RefusedForms) {
  struct Case {
    const char* text;
    const char* message;  // part of the error, or ""
  };
  for (const Case& c : {
           // "Codex" counts as an unknown key, which leaves "codex" missing. {"cursor":true} lacks
           // two required keys and pins down which one is reported. An empty message matches any
           // error, since find then gives 0.
           Case{R"({"codex":true,"cursor":true})", "missing field `grokCli`"},
           Case{R"({"Codex":true,"cursor":true,"grokCli":true})", "missing field `codex`"},
           Case{R"({"cursor":true})", "missing field `codex`"},
           Case{R"({"codex":0,"cursor":true,"grokCli":true})", ""},
           Case{R"({"codex":"true","cursor":true,"grokCli":true})", ""},
           Case{R"({"codex":true,"codex":true,"cursor":true,"grokCli":true})", "duplicate field `codex`"},
           Case{"[true,true]", ""},
           Case{"[true,true,true,true,true,true,true,true,true,true]", ""},
           Case{"[true,1,true]", ""},
           Case{"true", "struct AdapterToggles"},
           Case{"null", "struct AdapterToggles"},
       }) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << c.text << ": " << r.error();
  }
}

TEST(AdapterToggles, UpdateFieldNullKeepsSwitchesAndWritingListsAllNine) {
  // Two levels are checked: the read succeeds, and the optional inside it is empty.
  auto none = deserialize_adapter_toggles_field(*jsondoc::parse_document("null"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  AdapterToggles t;
  t.zcode = false;
  // Comparing the whole text pins the key order as well as the values.
  EXPECT_EQ(serialize_adapter_toggles(t).dump(),
            R"({"codex":true,"cursor":true,"grokCli":true,"geminiCli":true,"workBuddy":true,)"
            R"("marvis":true,"dshDesktop":true,"zcode":false,"antigravity":true})");
}

}  // namespace
}  // namespace quillmoth
