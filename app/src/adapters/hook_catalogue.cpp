/*
 * Maps each supported agent to its hook points, hook file location and entry format, and edits the
 * JSON hook lists that hold those entries. The builders put a bridge command line or argument list
 * into an entry, and the append functions place entries or groups into a hooks object. Recognition
 * runs the other way: an entry is flattened to text and searched for the bridge name and source,
 * so builders and matchers must agree on the words they use. The strip functions rely on that
 * match to take out our entries and keep the rest. Nothing here writes a file; callers pass in the
 * documents and get them back changed.
 */
#include "adapters/hook_catalogue.h"

#include <array>

#include <fmt/format.h>

#include "base/util/json_types.h"
#include "platform/known_folders.h"
#include "seams/codex_home.h"
#include "base/util/utf8.h"

namespace quillmoth::adapters {
namespace fs = std::filesystem;
namespace {

// Each row pairs an agent's own hook name, whose spelling and case differ between agents, with the
// bridge event it reports. An event type may appear in several rows: below, both PostToolUse and
// PostToolUseFailure give task.progress, so a row is identified by its hook name and not by its
// event.
constexpr std::array<HookRow, 3> kCodexRows{{
    {"UserPromptSubmit", "task.started"}, {"PostToolUse", "task.progress"}, {"Stop", "task.completed"}}};
constexpr std::array<HookRow, 4> kCursorRows{{{"beforeSubmitPrompt", "task.started"},
                                              {"postToolUse", "task.progress"},
                                              {"afterAgentResponse", "task.progress"},
                                              {"stop", "task.completed"}}};
constexpr std::array<HookRow, 5> kGrokRows{{{"UserPromptSubmit", "task.started"},
                                            {"PostToolUse", "task.progress"},
                                            {"PostToolUseFailure", "task.progress"},
                                            {"Stop", "task.completed"},
                                            {"StopFailure", "task.completed"}}};
constexpr std::array<HookRow, 3> kGeminiRows{{
    {"BeforeAgent", "task.started"}, {"AfterTool", "task.progress"}, {"AfterAgent", "task.completed"}}};
constexpr std::array<HookRow, 4> kZcodeRows{{{"UserPromptSubmit", "task.started"},
                                             {"PostToolUse", "task.progress"},
                                             {"PostToolUseFailure", "task.progress"},
                                             {"Stop", "task.completed"}}};
constexpr std::array<HookRow, 3> kAntigravityRows{{
    {"PreInvocation", "task.started"}, {"PostToolUse", "task.progress"}, {"Stop", "task.completed"}}};

// Inside single quotes a POSIX shell has no escape, so a quote in the text closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s', which the shell joins back into one
// word. Empty text gives '', still one argument.
std::string posix_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string windows_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// The six sources listed here are the ones adapter_hook_table, adapter_config_path and
// agent_home_present handle too. A new hook adapter needs a case in all four, or it counts as an
// adapter but has no rows, no file or no folder.
bool is_hook_adapter(TaskSource source) {
  switch (source) {
    case TaskSource::codex:
    case TaskSource::cursor:
    case TaskSource::grok_cli:
    case TaskSource::gemini_cli:
    case TaskSource::zcode:
    case TaskSource::antigravity:
      return true;
    default:
      return false;
  }
}

bool is_read_only_monitor(TaskSource source) {
  return source == TaskSource::workbuddy || source == TaskSource::marvis || source == TaskSource::dsh_desktop;
}

// The spans point at the constant arrays above, which live as long as the program, so callers may
// keep them.
std::span<const HookRow> adapter_hook_table(TaskSource source) {
  switch (source) {
    case TaskSource::codex: return kCodexRows;
    case TaskSource::cursor: return kCursorRows;
    case TaskSource::grok_cli: return kGrokRows;
    case TaskSource::gemini_cli: return kGeminiRows;
    case TaskSource::zcode: return kZcodeRows;
    case TaskSource::antigravity: return kAntigravityRows;
    default: return {};
  }
}

Result<fs::path> codex_hooks_home(const platform::KnownFolders& folders) {
  auto home = codex_home_dir(folders);
  // An empty path is not absolute, so this case has to be settled before the is_absolute check
  // below, which would otherwise turn it into an error.
  if (home && home->empty()) {
    auto profile = folders.profile();
    if (!profile) return fail(std::string(kNoHomeText));
    return *profile / ".codex";
  }
  if (!home) return fail(std::string(kNoHomeText));
  if (!home->is_absolute()) return fail("CODEX_HOME 必须是绝对路径：" + path_display_text(*home));
  // Codex resolves the links of CODEX_HOME (not those of ".codex") and files its trust
  // under the resolved path: the same path makes the same keys.
  std::error_code ec;
  // The error_code overload does not throw: when the folder does not exist yet, canonical fails
  // and the absolute path is returned with its links unresolved. Once the folder exists, the same
  // setting may therefore give a different path, and so different trust keys.
  if (folders.env("CODEX_HOME")) {
    if (auto real = fs::canonical(*home, ec); !ec) return real;
  }
  return *home;
}

Result<fs::path> adapter_config_path(const platform::KnownFolders& folders, TaskSource source) {
  // Codex is settled before the profile is looked up, because its folder may come from CODEX_HOME;
  // the lookup below would refuse it whenever there is no home folder.
  if (source == TaskSource::codex) {
    auto codex = codex_hooks_home(folders);
    if (!codex) return fail(codex.error());
    return *codex / "hooks.json";
  }
  auto home = folders.profile();
  if (!home) return fail(std::string(kNoHomeText));
  switch (source) {
    case TaskSource::cursor: return *home / ".cursor" / "hooks.json";
    case TaskSource::grok_cli: return *home / ".grok" / "hooks" / "quillmoth.json";
    case TaskSource::gemini_cli: return *home / ".gemini" / "settings.json";
    case TaskSource::zcode: return *home / ".zcode" / "cli" / "config.json";
    case TaskSource::antigravity: return *home / ".gemini" / "config" / "hooks.json";
    default: return fail(std::string(kUnsupportedAdapterText));
  }
}

bool agent_home_present(const platform::KnownFolders& folders, TaskSource source) {
  // With an error code passed, is_directory reports an unreadable or missing path as false and
  // does not throw. A Codex home that cannot be determined likewise counts as absent, without an
  // error text.
  std::error_code ec;
  if (source == TaskSource::codex) {
    auto codex = codex_hooks_home(folders);
    return codex && fs::is_directory(*codex, ec);
  }
  auto home = folders.profile();
  if (!home) return false;
  auto there = [&](const fs::path& relative) { return fs::is_directory(*home / relative, ec); };
  switch (source) {
    case TaskSource::cursor: return there(".cursor");
    case TaskSource::grok_cli: return there(".grok");
    case TaskSource::gemini_cli: return there(".gemini");
    case TaskSource::zcode: return there(".zcode");
    // A bare ".gemini" is not enough, since that folder is also the sign of Gemini CLI in the case
    // above.
    case TaskSource::antigravity: return there(fs::path(".gemini") / "config") || there(fs::path(".gemini") / "antigravity");
    default: return false;
  }
}

std::string path_display_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  // The loop header has no step: decode_at moves pos past what it has read, and the loop ends
  // through that alone.
  for (std::size_t pos = 0; pos < raw.size();) {
    utf8::append(out, utf8::decode_at(raw, pos));
  }
  return out;
}

// For /opt/a b/quillmoth-bridge, codex and task.completed, the posix form is '/opt/a
// b/quillmoth-bridge' emit --source codex --event task.completed. Only the path is quoted; source
// and event go in bare, so they must stay free of spaces and shell characters. is_own_hook_entry
// searches for this exact "--source" spelling, with one space, so changing it here would leave
// installed entries unrecognised.
std::string hook_command_line(const fs::path& bridge, TaskSource source, std::optional<std::string_view> event_type,
                              HookShell shell) {
  std::string text = path_display_text(bridge);
  std::string line = shell == HookShell::posix ? posix_quote(text) : windows_quote(text);
  line += " emit --source ";
  line += task_source_text(source);
  if (event_type) {
    line += " --event ";
    line += *event_type;
  }
  return line;
}

SortedJson build_hook_entry(const fs::path& bridge, TaskSource source, std::string_view event_type, bool codex_extras) {
  std::string line = hook_command_line(bridge, source, event_type);
  SortedJson entry = {{"type", "command"}, {"command", line}, {"timeout", 5}};
  if (codex_extras) {
    // `codex exec` ends its asynchronous hook processes when it exits, and the Stop hook
    // runs just before that: a Stop entry marked async loses the completion. Codex waits
    // for a synchronous entry, which costs it the few milliseconds the bridge takes.
    if (event_type != "task.completed") entry["async"] = true;
    // This is the same text as "command", quoted for the host's shell, so hook_command_text yields
    // the line twice for such an entry. The matchers only look for substrings and are not
    // affected.
    entry["commandWindows"] = line;
  }
  return entry;
}

SortedJson build_gemini_hook_entry(const fs::path& bridge, std::string_view event_type) {
  return {{"type", "command"},
          {"name", kGeminiEntryName},
          {"command", hook_command_line(bridge, TaskSource::gemini_cli, event_type)},
          {"timeout", 5000}};
}

// The program and its arguments are separate members here, so the path goes in unquoted; quotes
// would become part of the file name. The literal "zcode" has to equal
// task_source_text(TaskSource::zcode), or is_own_hook_entry would not find the entry again.
SortedJson build_process_hook_entry(const fs::path& bridge, std::string_view event_type) {
  return {{"type", "process"},
          {"command", path_display_text(bridge)},
          {"args", SortedJson::array({"emit", "--source", "zcode", "--event", event_type})},
          {"timeoutMs", 5000}};
}

// SortedJson::array is spelled out because a braced list with a single JSON value can be read as a
// copy of that value instead of a one-item array.
SortedJson build_hook_group(SortedJson entry) { return {{"hooks", SortedJson::array({std::move(entry)})}}; }

// PreInvocation and Stop hold their entries directly, while PostToolUse wraps its entry in a group
// with a matcher. hook_sets_have_event looks at direct items only, so it finds the first two and
// not the third.
SortedJson build_antigravity_hook_set(const fs::path& bridge) {
  auto entry = [&](std::string_view type) { return build_hook_entry(bridge, TaskSource::antigravity, type, false); };
  SortedJson post_group = {{"matcher", "*"}, {"hooks", SortedJson::array({entry("task.progress")})}};
  return {{"enabled", true},
          {"PreInvocation", SortedJson::array({entry("task.started")})},
          {"PostToolUse", SortedJson::array({post_group})},
          {"Stop", SortedJson::array({entry("task.completed")})}};
}

std::string hook_command_text(const SortedJson& entry) {
  if (!entry.is_object()) return {};
  std::vector<std::string> parts;
  for (const char* key : {"command", "commandWindows"}) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) parts.push_back(it->get<std::string>());
  }
  // Joining the items with spaces is what lets process entries match: the separate items
  // "--source" and "zcode" become "--source zcode", the same text a command line holds.
  if (auto it = entry.find("args"); it != entry.end() && it->is_array()) {
    for (const auto& a : *it)
      if (a.is_string()) parts.push_back(a.get<std::string>());
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += ' ';
    text += parts[i];
  }
  return text;
}

// Both parts must match, so a bridge entry written for another agent is left alone. A group has no
// command of its own, gives empty text and is not own, even if it holds own entries;
// strip_own_groups looks inside for those.
bool is_own_hook_entry(const SortedJson& entry, TaskSource source) {
  std::string text = hook_command_text(entry);
  return contains(text, "quillmoth-bridge") && contains(text, fmt::format("--source {}", task_source_text(source)));
}

bool own_entry_has_event(const SortedJson& entry, TaskSource source, std::optional<std::string_view> event_type) {
  if (!is_own_hook_entry(entry, source)) return false;
  if (!event_type) return true;
  return contains(hook_command_text(entry), fmt::format("--event {}", *event_type));
}

// The pointers refer into the document, so it must outlive them and must not be restructured while
// they are in use. A set with no "enabled" member, or one that is not a boolean, counts as
// enabled.
std::vector<const SortedJson*> enabled_hook_sets(const SortedJson& document) {
  std::vector<const SortedJson*> sets;
  if (!document.is_object()) return sets;
  for (const auto& [key, value] : document.items()) {
    if (!value.is_object()) continue;
    auto it = value.find("enabled");
    if (it != value.end() && it->is_boolean() && !it->get<bool>()) continue;
    sets.push_back(&value);
  }
  return sets;
}

bool hook_sets_have_event(const std::vector<const SortedJson*>& sets, std::string_view hook_name,
                          std::string_view event_type) {
  for (const SortedJson* set : sets) {
    auto it = set->find(hook_name);
    if (it == set->end() || !it->is_array()) continue;
    for (const auto& item : *it)
      if (own_entry_has_event(item, TaskSource::antigravity, event_type)) return true;
  }
  return false;
}

// The returned pointer is into the document itself, so appending through it changes the document.
// An existing "hooks" of the wrong type is refused rather than replaced, which keeps the user's
// content.
Result<SortedJson*> require_hooks_object(SortedJson& document) {
  if (!document.is_object()) return fail("hooks 配置顶层必须是 JSON 对象");
  auto it = document.find("hooks");
  if (it == document.end()) {
    document["hooks"] = SortedJson::object();
    return &document["hooks"];
  }
  if (!it->is_object()) return fail("hooks 字段必须是 JSON 对象");
  return &*it;
}

namespace {

// Existing items keep their places and the new one goes last. Nothing checks for duplicates:
// appending the same entry twice stores it twice, so a reinstall has to strip own entries first.
Status append_to_list(SortedJson& hooks, std::string_view hook_name, SortedJson item) {
  std::string name(hook_name);
  auto it = hooks.find(name);
  if (it == hooks.end()) {
    hooks[name] = SortedJson::array({std::move(item)});
    return {};
  }
  if (!it->is_array()) return fail(fmt::format("hooks.{} 必须是 JSON 数组", hook_name));
  it->push_back(std::move(item));
  return {};
}

}  // namespace

Status append_hook_group(SortedJson& hooks, std::string_view hook_name, SortedJson entry) {
  return append_to_list(hooks, hook_name, build_hook_group(std::move(entry)));
}

Status append_hook_entry(SortedJson& hooks, std::string_view hook_name, SortedJson entry) {
  return append_to_list(hooks, hook_name, std::move(entry));
}

void strip_own_entries(SortedJson& list, TaskSource source) {
  if (!list.is_array()) return;
  SortedJson kept = SortedJson::array();
  // The match is tested before the item is moved, as a moved-from item would have no text left to
  // search.
  for (auto& item : list)
    if (!is_own_hook_entry(item, source)) kept.push_back(std::move(item));
  list = std::move(kept);
}

void strip_own_groups(SortedJson& list, TaskSource source) {
  if (!list.is_array()) return;
  SortedJson kept = SortedJson::array();
  for (auto& item : list) {
    if (is_own_hook_entry(item, source)) continue;
    if (item.is_object()) {
      auto it = item.find("hooks");
      if (it != item.end() && it->is_array()) {
        // Remembering whether the list had items separates a group we emptied from one that was
        // already empty. [own] is dropped with its group, [own, other] stays as [other], and a
        // group that began as [] is kept untouched.
        bool had_items = !it->empty();
        strip_own_entries(*it, source);
        if (had_items && it->empty()) continue;
      }
    }
    kept.push_back(std::move(item));
  }
  list = std::move(kept);
}

}  // namespace quillmoth::adapters
