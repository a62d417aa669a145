/*
 * Identifies the program in front and judges whether its focused control takes typed text. Both
 * entry points read the desktop through the probe: one builds the context with category and work
 * area, the other gathers facts, hands them to the pure rule function and logs the outcome. Names
 * are trimmed and lower-cased before a table lookup, so table entries must be lower case to match
 * at all. The category table and the terminal lists are separate, and a program may be in one
 * without the other.
 */
#include "voice/paste_target.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/util/log.h"

namespace quillmoth::voice {

namespace {

// Returns a view into s, so the result must not outlive the text behind it. Blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kWs = " \t\n\r\f\v";
  auto b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWs) - b + 1);
}

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// characters stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Category {
  std::string_view label;
  std::vector<std::string_view> names;
};

// Windows program names first, then the names the same programs run under on Linux
// (the file name of /proc/<pid>/exe).
const std::vector<Category>& categories() {
  // Built once on first use. The views point at string literals, which live as long as the
  // program.
  static const std::vector<Category> kTable = {
      {"文本编辑器", {"notepad.exe", "notepad++.exe", "gedit", "gnome-text-editor", "kate", "kwrite", "mousepad",
                       "pluma", "xed", "leafpad", "featherpad"}},
      {"邮件客户端", {"olk.exe", "outlook.exe", "foxmail.exe", "thunderbird.exe", "thunderbird", "thunderbird-bin",
                       "evolution", "geary"}},
      {"文档编辑器", {"wps.exe", "winword.exe", "notion.exe", "typora.exe", "obsidian.exe", "wps", "soffice.bin",
                       "typora", "obsidian"}},
      {"浏览器", {"arc.exe", "brave.exe", "chrome.exe", "msedge.exe", "firefox.exe", "firefox", "firefox-esr",
                   "firefox-bin", "chrome", "chromium", "brave", "msedge", "epiphany", "vivaldi-bin", "opera"}},
      {"即时聊天", {"qq.exe", "slack.exe", "discord.exe", "telegram.exe", "qq", "slack", "discord", "telegram-desktop",
                     "telegram"}},
      {"钉钉（办公聊天）", {"dingtalk.exe", "dingtalk"}},
      {"飞书（办公聊天）", {"lark.exe", "feishu.exe", "lark", "feishu", "bytedance-feishu"}},
      {"微信（即时聊天）", {"wechat.exe", "weixin.exe", "wechat", "weixin"}},
      {"终端命令行", {"wt.exe", "cmd.exe", "pwsh.exe", "powershell.exe", "wezterm-gui.exe", "windowsterminal.exe",
                       "gnome-terminal-server", "gnome-terminal", "konsole", "xterm", "uxterm", "kitty", "tilix",
                       "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminator", "urxvt", "rxvt",
                       "st", "foot", "kgx", "ptyxis", "terminology", "sakura", "guake", "yakuake", "tilda",
                       "wezterm-gui"}},
      {"JetBrains IDE（代码编辑器）", {"idea64.exe", "pycharm64.exe", "webstorm64.exe", "rustrover64.exe"}},
      {"Windsurf（代码编辑器）", {"windsurf.exe", "windsurf"}},
      {"VS Code（代码编辑器）", {"code.exe", "code - insiders.exe", "code", "code-insiders", "codium"}},
      {"Cursor（代码编辑器）", {"cursor.exe", "cursor"}},
  };
  return kTable;
}

// Wider than the terminal row of the category table: alacritty.exe counts as a terminal here,
// while its category is just "alacritty".
constexpr std::array<std::string_view, 11> kWindowsTerminals = {
    "wt.exe",        "cmd.exe",         "pwsh.exe",          "hyper.exe",      "tabby.exe",          "mintty.exe",
    "conemu64.exe",  "alacritty.exe",   "powershell.exe",    "wezterm-gui.exe", "windowsterminal.exe"};

// Linux terminal emulators: there Ctrl+V types a control character, so they paste with
// Ctrl+Shift+V.
constexpr std::array<std::string_view, 28> kLinuxTerminals = {
    "gnome-terminal-server", "gnome-terminal", "konsole", "xterm",    "uxterm",     "kitty",     "alacritty",
    "tilix",                 "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminator", "urxvt",
    "rxvt",                  "st",             "foot",     "kgx",      "ptyxis",     "terminology", "sakura",
    "guake",                 "yakuake",        "tilda",    "wezterm-gui", "hyper",    "tabby",     "cool-retro-term"};

// Control types refused whatever the caret, the class or the program says, so a button inside a
// terminal is refused too. A type that is neither here nor one of the three below goes on to the
// general rules at the end of decide_editable.
constexpr std::array<int, 19> kNeverEditable = {50000, 50002, 50005, 50006, 50007, 50008, 50009, 50010, 50011, 50013,
                                                50014, 50015, 50019, 50021, 50024, 50027, 50035, 50037, 50038};
constexpr int kEdit = 50004, kComboBox = 50003, kDocument = 50030;

std::string tri(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "unknown"; }

}  // namespace

std::optional<std::string> app_category_of(std::optional<std::string_view> process_name) {
  if (!process_name) return std::nullopt;
  std::string name = ascii_lower(trim(*process_name));
  if (name.empty()) return std::nullopt;
  // Searched with the suffix still on, since the Windows entries carry it. "Photoshop.exe" finds
  // no row and goes on to be shortened to "photoshop".
  for (const auto& c : categories())
    if (std::find(c.names.begin(), c.names.end(), name) != c.names.end()) return std::string(c.label);
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  // A name of just ".exe" is empty by now and must not become a category.
  if (name.empty()) return std::nullopt;
  return name;
}

bool is_terminal_process_name(std::optional<std::string_view> name) {
  if (!name) return false;
  std::string n = ascii_lower(trim(*name));
  return std::find(kWindowsTerminals.begin(), kWindowsTerminals.end(), n) != kWindowsTerminals.end() ||
         std::find(kLinuxTerminals.begin(), kLinuxTerminals.end(), n) != kLinuxTerminals.end();
}

bool is_text_input_class(std::optional<std::string_view> name) {
  if (!name) return false;
  std::string n = ascii_lower(trim(*name));
  // Rich edit and Scintilla classes match by prefix, so "RichEdit20W" passes; "edit" must match
  // whole, or "editor" would pass as well.
  return n == "edit" || n.starts_with("richedit") || n.starts_with("scintilla") || n == "termcontrol" ||
         n == "virtualconsoleclass" || n == "consolewindowclass";
}

// The first rule that decides returns, so the order is part of the behaviour. Many facts are
// optional, and each rule settles what an unknown one means.
bool decide_editable(const EditabilityFacts& f) {
  const auto& x = f.focus;
  if (f.shell_surface) return false;
  if (f.window_class) {
    std::string_view cls = trim(*f.window_class);
    // Compared with the case as given, unlike the process and control class names.
    if (cls == "Shell_TrayWnd" || cls == "Shell_SecondaryTrayWnd" || cls == "NotifyIconOverflowWindow") return false;
  }
  // An empty optional is not equal to false, so only a control known to be disabled is refused; an
  // unknown state goes on.
  if (x.enabled == false) return false;
  // Unknown counts as not true, so a missing fact never acts as a yes.
  auto is_true = [](const std::optional<bool>& b) { return b == true; };
  const bool terminal = is_terminal_process_name(f.process_name);
  const bool text_class = is_text_input_class(x.focus_class) || is_text_input_class(x.element_class);
  if (x.control_type) {
    int ct = *x.control_type;
    if (std::find(kNeverEditable.begin(), kNeverEditable.end(), ct) != kNeverEditable.end()) return false;
    // Stands before the document rule, so a document with the text-edit pattern is judged as an
    // edit. An unknown read-only value counts as writable, but a read-only focus still refuses.
    if (ct == kEdit || is_true(x.text_edit)) {
      if (is_true(x.value_read_only)) return false;
      return !x.focus_read_only;
    }
    if (ct == kComboBox) {
      // A value known to be writable is enough. Otherwise a caret is required, since an unknown
      // read-only state does not count as writable here.
      if (is_true(x.value_pattern) && x.value_read_only == false) return true;
      if (!x.caret_present) return false;
      return !x.focus_read_only;
    }
    if (ct == kDocument) {
      // Read-only is ruled out first, so neither a caret nor a terminal name can win over it.
      // After that any one sign is enough: a writable value, an active caret not known to be
      // read-only, a caret, a terminal or a text class.
      if (is_true(x.value_read_only) || x.focus_read_only) return false;
      if (is_true(x.value_pattern) && x.value_read_only == false) return true;
      if (is_true(x.caret_active) && !is_true(x.caret_read_only)) return true;
      return x.caret_present || terminal || text_class;
    }
  } else if (is_true(x.text_edit) && !is_true(x.value_read_only)) {
    // Reached only when the control type is unknown; a known type outside the rules above skips
    // this and goes on below.
    return true;
  }
  // Comes before the caret check, so a terminal is accepted without a visible caret and even with
  // a read-only focus.
  if (terminal) return true;
  // With either fact set the answer is final: a read-only focus refuses even a text class. The
  // class counts only when there is neither.
  if (x.caret_present || x.focus_read_only) return x.caret_present && !x.focus_read_only;
  return text_class;
}

VoiceTargetContext voice_classify_target(platform::ForegroundProbe& probe) {
  VoiceTargetContext ctx;
  std::uint64_t window = probe.foreground_window();
  if (window != 0) {
    // A pid of 0 means none was found, and the name then stays empty.
    if (std::uint32_t pid = probe.window_pid(window)) ctx.process_name = probe.process_image_name(pid);
  }
  // Asked even when no window is in front (window 0), so the context can carry a work area without
  // a program.
  if (auto area = probe.work_area(window)) {
    ctx.work_area_valid = true;
    ctx.work_area = *area;
  }
  ctx.app_category = app_category_of(ctx.process_name);
  return ctx;
}

bool voice_target_editable(platform::ForegroundProbe& probe, const std::vector<std::uint64_t>& own_windows) {
  std::uint64_t window = probe.foreground_window();
  // A window the probe cannot see belongs to another program; nothing is known of its focus.
  if (window == 0 && !probe.sees_every_window()) return true;
  // The program's own windows are refused before any fact about them is read.
  if (window == 0 || std::find(own_windows.begin(), own_windows.end(), window) != own_windows.end()) return false;
  EditabilityFacts facts;
  if (std::uint32_t pid = probe.window_pid(window)) facts.process_name = probe.process_image_name(pid);
  facts.window_class = probe.window_class(window);
  facts.shell_surface = probe.is_shell_surface(window);
  facts.focus = probe.focus_facts(window);
  bool editable = decide_editable(facts);
  log::write(log::Level::debug, "quillmoth_voice", "evaluated foreground focus editability",
             {{"editable", editable ? "true" : "false"},
              {"exe", facts.process_name.value_or("")},
              {"ctrl", facts.focus.control_type ? std::to_string(*facts.focus.control_type) : "unknown"},
              {"caret", facts.focus.caret_present ? "true" : "false"},
              {"text_edit", tri(facts.focus.text_edit)},
              {"val_ro", tri(facts.focus.value_read_only)},
              {"caret_active", tri(facts.focus.caret_active)}});
  return editable;
}

}  // namespace quillmoth::voice
