/*
 * Decides whether a hotkey bound in KDE can be fired by the wrong side's modifier key, and whether
 * X clients get to see such keys. One path reads Qt key codes out of a kglobalaccel reply and
 * compares them, stripped of modifier bits, with the key the user chose. The other merges the
 * kwinrc files into one setting value and tests it. The functions keep no state between calls, so
 * settings are read afresh each time.
 */
#include "platform/portal/portal_kde_shortcuts.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillmoth::platform::portal {

namespace {

// Clearing these high bits leaves the bare key: 0x09000023 (Alt held with the Alt key) becomes
// 0x01000023, which equals kQtKeyAlt.
constexpr int kQtModifierMask = static_cast<int>(0xFE000000u);
constexpr int kQtKeyShift = 0x01000020;
constexpr int kQtKeyControl = 0x01000021;
constexpr int kQtKeyAlt = 0x01000023;

// Qt's key for the modifier of a one-sided Ctrl, Alt or Shift key; 0 for other keys.
int modifier_key_of(std::uint16_t vk) {
  // Both sides give one code, so 0xA4 and 0xA5 both yield kQtKeyAlt. A sideless 0x12 or a Win key
  // such as 0x5C yields 0.
  switch (vk) {
    case 0xA0: case 0xA1: return kQtKeyShift;
    case 0xA2: case 0xA3: return kQtKeyControl;
    case 0xA4: case 0xA5: return kQtKeyAlt;
    default: return 0;
  }
}

// The result is a view into the caller's text. Dropping '\r' lets files with CRLF line ends match
// too.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of [Xwayland] XwaylandEavesdrops in a KConfig file's text; empty when unset.
std::string eavesdrops_value(std::string_view text) {
  std::string value;
  bool in_group = false;
  std::size_t at = 0;
  // The last line sets `at` to size + 1, which ends the loop even without a final newline.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed(text.substr(at, end - at));
    at = end + 1;
    if (line.starts_with("[")) {
      in_group = line == "[Xwayland]";
      continue;
    }
    if (!in_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, eq));
    // "XwaylandEavesdrops[$i]": the same key, marked immutable.
    if (const std::size_t mark = key.find('['); mark != std::string_view::npos) key = key.substr(0, mark);
    // No early return: a later line for the same key replaces an earlier one.
    if (key == "XwaylandEavesdrops") value = std::string(trimmed(line.substr(eq + 1)));
  }
  return value;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string kglobalaccel_component_path(std::string_view component) {
  std::string path = "/component/";
  // The cast matters because isalnum is undefined for negative char values. "a-b.c" becomes
  // "a_b_c".
  for (char c : component) path += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  return path;
}

std::vector<int> active_keys(GVariant* reply, const std::string& action) {
  std::vector<int> keys;
  // The reads below rely on this exact type: field 0 is the action's name, field 6 its active
  // keys.
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a(ssssssaiai))"))) return keys;
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* info = g_variant_get_child_value(list, i);
    // Borrowed from `info`, so it must not be used after the unref below.
    const gchar* name = nullptr;
    g_variant_get_child(info, 0, "&s", &name);
    if (action == name) {
      GVariant* active = g_variant_get_child_value(info, 6);
      for (gsize k = 0; k < g_variant_n_children(active); ++k) {
        gint32 key = 0;
        g_variant_get_child(active, k, "i", &key);
        keys.push_back(key);
      }
      g_variant_unref(active);
    }
    g_variant_unref(info);
  }
  g_variant_unref(list);
  return keys;
}

bool one_sided_modifier(std::uint16_t vk) { return modifier_key_of(vk) != 0; }

bool binds_without_side(const std::vector<int>& qt_keys, std::uint16_t vk) {
  const int modifier = modifier_key_of(vk);
  if (modifier == 0) return false;
  for (int key : qt_keys)
    if ((key & ~kQtModifierMask) == modifier) return true;
  return false;
}

bool passes_modifiers_to_x11(std::string_view kwinrc) {
  const std::string value = eavesdrops_value(kwinrc);
  // KConfig matches an enum's choices without regard to case.
  return strcasecmp(value.c_str(), "Modifiers") == 0 || strcasecmp(value.c_str(), "Combinations") == 0 ||
         strcasecmp(value.c_str(), "All") == 0;
}

bool kwin_passes_modifiers_to_x11() {
  // KConfig reads the system's files first and the user's last: the last that sets the key wins.
  std::vector<std::filesystem::path> files;
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string list = dirs && *dirs ? dirs : "/etc/xdg";
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    // Inserting at the front reverses the list, as its first directory ranks highest: "/a:/b" is
    // read as /b, then /a. Empty parts are skipped.
    if (end > at) files.insert(files.begin(), std::filesystem::path(list.substr(at, end - at)) / "kwinrc");
    at = end + 1;
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config && *config) files.push_back(std::filesystem::path(config) / "kwinrc");
  else if (home && *home) files.push_back(std::filesystem::path(home) / ".config" / "kwinrc");
  std::string value;
  // A file that is missing or leaves the key unset keeps the value found so far.
  for (const auto& f : files)
    if (std::string v = eavesdrops_value(file_text(f)); !v.empty()) value = v;
  return passes_modifiers_to_x11("[Xwayland]\nXwaylandEavesdrops=" + value);
}

// Expects a key for which one_sided_modifier() holds; other keys would be worded as the left
// Shift.
std::string unseen_side_advice(const SwallowedChord& chord) {
  const int modifier = modifier_key_of(chord.vk);
  const char* group = modifier == kQtKeyAlt ? "Alt" : modifier == kQtKeyControl ? "Ctrl" : "Shift";
  const bool right = chord.vk == 0xA1 || chord.vk == 0xA3 || chord.vk == 0xA5;
  // portal_kde_test.cpp compares the Right Alt wording literally, so both must change together.
  return std::string("（KDE 不分左右两侧的 ") + group + " 键，本应用只在看到按下的是" + (right ? "右 " : "左 ") +
         group +
         " 时才录音，而 KDE 默认不让应用看到其他窗口中的按键：请在“系统设置 → 旧式 X11 应用程序支持”中选择“仅 "
         "Meta、Ctrl、Alt、Shift 键”，或改用 KDE 能准确绑定的组合键，如 Ctrl + Space）";
}

}  // namespace quillmoth::platform::portal
