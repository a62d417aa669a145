/*
 * Checks the name tables, the editability rules and the two functions that read the desktop. The
 * rules are tested on hand-built facts alone; only the last test goes through a fake probe, whose
 * fields are changed step by step, so its later checks depend on the earlier assignments.
 */
#include "voice/paste_target.h"

#include <gtest/gtest.h>

#include "fake/foreground_probe_fake.h"

namespace quillmoth::voice {
namespace {

TEST(PasteTarget, CategoriesTrimAndLowerCaseAndFallBackToTheName) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> category;
  };
  // Covers both ways out of the lookup: a label for names in the table, else the name itself in
  // lower case and without ".exe". "ALACRITTY.EXE" takes the second way although it is a terminal.
  const Case cases[] = {
      {"Code.exe", "VS Code（代码编辑器）"},
      {"  chrome.exe ", "浏览器"},
      {"ALACRITTY.EXE", "alacritty"},
      {"Photoshop.exe", "photoshop"},
      {"x", "x"},
      {".exe", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
      {"firefox-esr", "浏览器"},
      {"gnome-terminal-server", "终端命令行"},
      {"code", "VS Code（代码编辑器）"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_category_of(c.name), c.category) << c.name.value_or("<none>");
}

TEST(PasteTarget, TerminalsAndTextInputClasses) {
  // Mixed case and both families of names, with and without ".exe", must be found by the same
  // lookup.
  for (const char* t : {"ALACRITTY.EXE", "cmd.exe", "xterm", "Konsole", "kitty", "gnome-terminal-server", "tilix",
                        "xfce4-terminal", "alacritty"})
    EXPECT_TRUE(is_terminal_process_name(std::string_view(t))) << t;
  EXPECT_FALSE(is_terminal_process_name(std::string_view("code")));
  EXPECT_FALSE(is_terminal_process_name(std::nullopt));
  for (const char* c : {"Edit", "RichEdit20W", "Scintilla", " ConsoleWindowClass ", "TermControl"})
    EXPECT_TRUE(is_text_input_class(std::string_view(c))) << c;
  // "editor" guards the whole-word match of "edit", which a prefix match would let through.
  for (const char* c : {"editor", "Button", ""}) EXPECT_FALSE(is_text_input_class(std::string_view(c))) << c;
  EXPECT_FALSE(is_text_input_class(std::nullopt));
}

// Neutral facts: this process name and window class match no rule, and a control type of 0 leaves
// the type unknown rather than setting it to 0.
EditabilityFacts facts(int control_type = 0) {
  EditabilityFacts f;
  f.process_name = "app";
  f.window_class = "Window";
  if (control_type) f.focus.control_type = control_type;
  return f;
}

TEST(PasteTarget, EditabilityRules) {
  struct Case {
    const char* what;
    EditabilityFacts facts;
    bool editable;
  };
  std::vector<Case> cases;
  // Every case starts from fresh neutral facts, so the outcome comes from what its own change
  // sets.
  auto add = [&](const char* what, auto change, bool editable) {
    EditabilityFacts f = facts();
    change(f);
    cases.push_back({what, f, editable});
  };
  // The edit control would be accepted on its own, so the refusal must come from the window class,
  // which also has to be trimmed to match.
  add("task bar in front", [](auto& f) { f.window_class = " Shell_TrayWnd "; f.focus.control_type = 50004; }, false);
  // Being a terminal does not help, because shell surfaces are refused first.
  add("a dock in front", [](auto& f) { f.shell_surface = true; f.process_name = "xterm"; }, false);
  add("disabled edit", [](auto& f) { f.focus.control_type = 50004; f.focus.enabled = false; }, false);
  add("button inside a terminal", [](auto& f) { f.focus.control_type = 50000; f.process_name = "cmd.exe"; }, false);
  add("read-only edit value", [](auto& f) { f.focus.control_type = 50004; f.focus.value_read_only = true; }, false);
  // Together with the case above it shows that only a value known to be read-only refuses.
  add("edit, value read-only unknown", [](auto& f) { f.focus.control_type = 50004; }, true);
  add("edit with a read-only style", [](auto& f) { f.focus.control_type = 50004; f.focus.focus_read_only = true; }, false);
  add("combo box with a writable value", [](auto& f) {
    f.focus.control_type = 50003; f.focus.value_pattern = true; f.focus.value_read_only = false; }, true);
  add("combo box without caret", [](auto& f) { f.focus.control_type = 50003; }, false);
  add("combo box with caret", [](auto& f) { f.focus.control_type = 50003; f.focus.caret_present = true; }, true);
  add("document with the text-edit pattern follows the edit rule", [](auto& f) {
    f.focus.control_type = 50030; f.focus.text_edit = true; }, true);
  // The active caret is known to be read-only and so is no evidence of a writable document; no
  // other sign is left.
  add("document: active caret over read-only text, nothing else", [](auto& f) {
    f.focus.control_type = 50030; f.focus.caret_active = true; f.focus.caret_read_only = true; }, false);
  // The same facts pass once the process is a terminal, the last resort of the document rule.
  add("same document in a terminal", [](auto& f) {
    f.focus.control_type = 50030; f.focus.caret_active = true; f.focus.caret_read_only = true; f.process_name = "kitty"; }, true);
  add("document with an active writable caret", [](auto& f) {
    f.focus.control_type = 50030; f.focus.caret_active = true; }, true);
  add("console class without accessibility", [](auto& f) { f.focus.focus_class = "ConsoleWindowClass"; }, true);
  add("unknown control with text editing", [](auto& f) { f.focus.text_edit = true; }, true);
  add("unknown control, nothing known", [](auto&) {}, false);
  add("unknown control in a Linux terminal", [](auto& f) { f.process_name = "gnome-terminal-server"; }, true);
  // This type has no rule of its own, so the caret decides in the general rules.
  add("pane with a caret", [](auto& f) { f.focus.control_type = 50033; f.focus.caret_present = true; }, true);
  add("pane with caret but read-only focus", [](auto& f) {
    f.focus.control_type = 50033; f.focus.caret_present = true; f.focus.focus_read_only = true; }, false);
  for (const auto& c : cases) EXPECT_EQ(decide_editable(c.facts), c.editable) << c.what;
}

TEST(PasteTarget, ClassifyAndEditableReadTheDesktop) {
  platform::FakeForegroundProbe probe;
  // Index 0 stands for no window in front, which still gets a work area.
  probe.areas[0] = {0, 0, 1920, 1040};
  VoiceTargetContext none = voice_classify_target(probe);
  EXPECT_EQ(none.process_name, std::nullopt);
  EXPECT_EQ(none.app_category, std::nullopt);
  EXPECT_TRUE(none.work_area_valid);
  EXPECT_EQ(none.work_area, (platform::WorkArea{0, 0, 1920, 1040}));

  // No area is set for this window, so the context below must report its work area as not valid
  // although the program is known.
  probe.front = 0x400001;
  probe.pid = 42;
  probe.image = "Code.exe";
  VoiceTargetContext code = voice_classify_target(probe);
  EXPECT_EQ(code.process_name, "Code.exe");
  EXPECT_EQ(code.app_category, "VS Code（代码编辑器）");
  EXPECT_FALSE(code.work_area_valid);

  probe.focus.control_type = 50004;
  EXPECT_TRUE(voice_target_editable(probe, {}));
  // The same editable control is refused once its window is listed as our own, even when it is not
  // the first in the list.
  EXPECT_FALSE(voice_target_editable(probe, {7, 0x400001}));
  probe.front = 0;
  EXPECT_FALSE(voice_target_editable(probe, {}));
  // In a Wayland session no visible window in front is a native client's, of unknown focus.
  probe.sees_all = false;
  EXPECT_TRUE(voice_target_editable(probe, {}));
}

}  // namespace
}  // namespace quillmoth::voice
