/*
 * Installs, checks and removes the bridge's entries in the hook files of coding agents. Installing
 * strips the bridge's own entries from the parsed document, adds fresh ones, moves them back to
 * their former places and writes only if the document changed. Uninstalling and withdrawing use
 * the same stripping step. Work on a hook file runs while the object from own_hook_file is alive,
 * so reading, changing and writing fall within one hold. Adapters that are only monitored have no
 * hook file here and are answered with their status.
 */
#include "adapters/adapter_installer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/util/json_types.h"
#include "adapters/agent_folder_trust.h"
#include "adapters/bridge_copy.h"
#include "adapters/codex_hook_trust.h"
#include "adapters/hook_file.h"
#include "adapters/hook_file_owner.h"
#include "seams/app_folder.h"
#include "base/util/log.h"
#include "platform/known_folders.h"

namespace quillmoth::adapters {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "adapter_installer";

// The lists searched in every Antigravity hook set when entries are taken out. The other forms
// take their list names from adapter_hook_table instead.
constexpr std::string_view kAntigravityCleanupLists[] = {"SessionStart", "PreInvocation", "PostToolUse",
                                                         "PostInvocation", "Stop"};

// Reading, installing and uninstalling all end here for read-only monitors, so asking to install
// one changes nothing and returns its current status.
Result<AdapterStatus> monitor_status(const platform::KnownFolders& folders, TaskSource adapter) {
  switch (adapter) {
    case TaskSource::workbuddy: return describe_workbuddy_adapter(folders);
    case TaskSource::marvis: return describe_marvis_adapter(folders);
    case TaskSource::dsh_desktop: return describe_dsh_adapter(folders);
    default: return fail(std::string(kUnsupportedAdapterText));
  }
}

// Used for the log line of a failed auto-bind; other messages use task_source_text. The return
// after the switch covers a value outside the enum.
std::string_view variant_name(TaskSource s) {
  switch (s) {
    case TaskSource::codex: return "Codex";
    case TaskSource::cursor: return "Cursor";
    case TaskSource::grok_cli: return "GrokCli";
    case TaskSource::gemini_cli: return "GeminiCli";
    case TaskSource::workbuddy: return "WorkBuddy";
    case TaskSource::marvis: return "Marvis";
    case TaskSource::dsh_desktop: return "DshDesktop";
    case TaskSource::zcode: return "Zcode";
    case TaskSource::antigravity: return "Antigravity";
    case TaskSource::unknown: return "Unknown";
  }
  return "Unknown";
}

// Cleans the named lists of one object with the adapter's rule.
// How an agent's hook file holds the bridge's entries: lists under "hooks" (Codex, Cursor,
// Grok CLI, Gemini CLI), ZCode's "hooks.events" with its switch, or Antigravity's named
// hook sets; none for an agent without a hook file.
enum class HookFileForm { hook_lists, zcode_events, antigravity_sets, none };

// Sources without a form fall to none, which the callers turn into an "unsupported" error or, in
// hooks_installed, into false.
HookFileForm hook_file_form(TaskSource adapter) {
  switch (adapter) {
    case TaskSource::codex:
    case TaskSource::cursor:
    case TaskSource::grok_cli:
    case TaskSource::gemini_cli: return HookFileForm::hook_lists;
    case TaskSource::zcode: return HookFileForm::zcode_events;
    case TaskSource::antigravity: return HookFileForm::antigravity_sets;
    default: return HookFileForm::none;
  }
}

// A missing list is skipped, but one of the wrong type stops the work. Lists before it are then
// already stripped in memory, so a caller must not write the document after a failure. The prefix
// only serves the error text: "hooks.events." plus the list name tells the user where to look.
Status clean_lists(SortedJson& holder, TaskSource adapter, std::string_view prefix) {
  for (const HookRow& row : adapter_hook_table(adapter)) {
    auto it = holder.find(row.hook_name);
    if (it == holder.end()) continue;
    if (!it->is_array()) return fail(fmt::format("{}{} 必须是 JSON 数组", prefix, row.hook_name));
    // Cursor's lists hold entries directly; the other agents' lists hold groups with an inner
    // "hooks" array.
    if (adapter == TaskSource::cursor) {
      strip_own_entries(*it, adapter);
    } else {
      strip_own_groups(*it, adapter);
    }
  }
  return {};
}

// An element of a hook list that carries our entry for the event type, directly or in
// its "hooks" array.
bool list_has_event(const SortedJson& list, TaskSource adapter, std::string_view event_type) {
  if (!list.is_array() || list.empty()) return false;
  for (const auto& item : list) {
    if (own_entry_has_event(item, adapter, event_type)) return true;
    if (item.is_object()) {
      auto hooks = item.find("hooks");
      if (hooks != item.end() && hooks->is_array()) {
        for (const auto& e : *hooks)
          if (own_entry_has_event(e, adapter, event_type)) return true;
      }
    }
  }
  return false;
}

// Every row of the adapter's table must be there with its event type. A single missing row makes
// the whole adapter count as not installed, so that installing again can complete it.
bool rows_present(const SortedJson& holder, TaskSource adapter) {
  for (const HookRow& row : adapter_hook_table(adapter)) {
    auto it = holder.find(row.hook_name);
    if (it == holder.end() || !list_has_event(*it, adapter, row.event_type)) return false;
  }
  return true;
}

// Missing hooks are reported before a missing bridge: with neither present the text says "not
// installed" rather than offering a repair.
std::string_view status_message(TaskSource adapter, bool hooks_present, bool bridge_present) {
  if (!hooks_present) return "尚未安装。";
  if (!bridge_present) return "hooks 已写入，但 bridge 文件缺失；点击修复即可重新安装。";
  switch (adapter) {
    case TaskSource::codex:
      return "本地 Codex 任务从会话记录和 hooks 同步。ChatGPT Work 对话从桌面会话目录同步到最近任务，只有目录记录时显示「状态未知」。";
    case TaskSource::grok_cli: return "已安装。Grok CLI 的新会话会自动发送开始、进度和完成状态。";
    case TaskSource::gemini_cli: return "已安装。Gemini CLI 会通过原生 hooks 自动发送开始、进度和完成状态。";
    case TaskSource::zcode: return "已安装。ZCode 的新会话会通过 configuration hooks 自动发送开始、进度和完成状态。";
    case TaskSource::antigravity:
      return "已安装。Antigravity（桌面端、IDE 与 CLI）会通过全局 hooks 自动发送开始、进度、完成与失败状态。";
    default: return "已安装，后续对话会自动发送开始、进度和完成状态。";
  }
}

// Refuses a hook file whose folder another user controls (agent_folder_refusal), with a
// warning in the log.
Status refuse_foreign_folder(const fs::path& hook_file, TaskSource adapter) {
  // The Status returned is a success when the folder is acceptable. Callers store it as `refused`,
  // so their `!refused` is true exactly when the folder was turned down.
  auto refused = agent_folder_refusal(hook_file);
  if (!refused) return {};
  log::warn(kLogTarget, "hook file folder refused",
            {{"source", std::string(task_source_text(adapter))}, {"path", path_display_text(hook_file)}, {"error", *refused}});
  return fail(*refused);
}

// How to trust our hooks in Codex, in both ways it offers.
constexpr std::string_view kCodexTrustHow =
    "在终端运行 codex，出现 hooks 审查提示时选择「Trust all and continue」；或在 Codex 中输入 /hooks 后按 t。";

// Turned off in Codex's own hook list, which keeps the trust: the same list turns it on.
constexpr std::string_view kCodexDisabledText =
    "hooks 已写入，但已在 Codex 中关闭：关闭期间 Codex 不运行它们，任务仍从会话记录同步。"
    "在 Codex 中输入 /hooks，选中 Quillmoth 的 hooks 后按空格键重新打开。";

// Only the trusted state keeps the installed text. The other three say why Codex does not run the
// hooks, although the entries are in the file.
std::string codex_trust_message(CodexHookTrust trust, std::string_view installed_text) {
  switch (trust) {
    case CodexHookTrust::trusted: return std::string(installed_text);
    case CodexHookTrust::untrusted:
      return fmt::format("hooks 已写入，但 Codex 尚未信任它们：信任之前 Codex 不运行这些 hooks（codex exec 会直接跳过），"
                         "任务仍从会话记录同步。{}", kCodexTrustHow);
    case CodexHookTrust::modified:
      return fmt::format("hooks 在信任之后有改动，Codex 会再次请求信任，之前不运行它们。{}", kCodexTrustHow);
    case CodexHookTrust::disabled: return std::string(kCodexDisabledText);
  }
  return std::string(installed_text);
}

// The hook list of the adapter's document named `hook_name`, or nullptr.
SortedJson* hook_list(SortedJson& doc, TaskSource adapter, std::string_view hook_name) {
  if (!doc.is_object()) return nullptr;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return nullptr;
  SortedJson* holder = &*hooks;
  if (adapter == TaskSource::zcode) {
    auto events = hooks->find("events");
    if (events == hooks->end() || !events->is_object()) return nullptr;
    holder = &*events;
  }
  auto it = holder->find(std::string(hook_name));
  return it == holder->end() || !it->is_array() ? nullptr : &*it;
}

// An item that taking out our entries removes or changes (Cursor's lists hold entries,
// not groups: a group there is never ours to change).
bool item_holds_own_entry(const SortedJson& item, TaskSource adapter) {
  if (is_own_hook_entry(item, adapter)) return true;
  if (adapter == TaskSource::cursor || !item.is_object()) return false;
  auto hooks = item.find("hooks");
  return hooks != item.end() && hooks->is_array() &&
         std::ranges::any_of(*hooks, [&](const SortedJson& e) { return is_own_hook_entry(e, adapter); });
}

// Where each hook list holds its first item with one of our entries. A refreshed entry
// goes back to that place rather than to the end: Codex files its trust by an entry's
// position, and an unchanged entry then leaves the file as it was.
std::map<std::string, std::size_t> own_entry_places(SortedJson& doc, TaskSource adapter) {
  std::map<std::string, std::size_t> places;
  // Antigravity's hook set is replaced whole under its own key, so it has no list position to
  // remember.
  if (adapter == TaskSource::antigravity) return places;
  for (const HookRow& row : adapter_hook_table(adapter)) {
    SortedJson* list = hook_list(doc, adapter, row.hook_name);
    if (!list) continue;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (item_holds_own_entry((*list)[i], adapter)) {
        places.emplace(std::string(row.hook_name), i);
        // Only the first place counts, because one position per list is all that restoring uses.
        break;
      }
    }
  }
  return places;
}

// Moves the entry just appended to each list back to its recorded place.
void restore_own_entry_places(SortedJson& doc, TaskSource adapter, const std::map<std::string, std::size_t>& places) {
  for (const auto& [hook_name, place] : places) {
    SortedJson* list = hook_list(doc, adapter, hook_name);
    // Nothing to move if our entry already stands at its place or the list has become shorter.
    // With three items and place 2, 2 + 1 >= 3 leaves the list alone.
    if (!list || list->empty() || place + 1 >= list->size()) continue;
    SortedJson item = std::move(list->back());
    list->erase(list->size() - 1);
    list->insert(list->begin() + static_cast<std::ptrdiff_t>(place), std::move(item));
  }
}

// One agent's entry for one row of its hook table, in that agent's hook list: Cursor takes
// the entry itself, the others a group around it (Gemini CLI's entry of its own form,
// Codex's with its status message).
Status add_list_entry(SortedJson& hooks, TaskSource adapter, const HookRow& row, const fs::path& bridge) {
  switch (adapter) {
    case TaskSource::cursor:
      return append_hook_entry(hooks, row.hook_name, build_hook_entry(bridge, adapter, row.event_type, false));
    case TaskSource::gemini_cli:
      return append_hook_group(hooks, row.hook_name, build_gemini_hook_entry(bridge, row.event_type));
    default:
      return append_hook_group(hooks, row.hook_name,
                               build_hook_entry(bridge, adapter, row.event_type, adapter == TaskSource::codex));
  }
}

// The list forms only append, so our old entries have to be removed first or they would be
// doubled. On failure the document may be half filled, and the caller must drop it.
Status add_entries(SortedJson& doc, TaskSource adapter, const fs::path& bridge) {
  switch (hook_file_form(adapter)) {
    case HookFileForm::hook_lists: {
      auto hooks = require_hooks_object(doc);
      if (!hooks) return fail(hooks.error());
      for (const HookRow& row : adapter_hook_table(adapter)) {
        if (Status added = add_list_entry(**hooks, adapter, row, bridge); !added) return added;
      }
      return {};
    }
    case HookFileForm::zcode_events: {
      // Missing levels are created, but an existing value of another type is refused, so the
      // user's data is not overwritten.
      if (!doc.contains("hooks")) doc["hooks"] = SortedJson::object();
      SortedJson& hooks = doc["hooks"];
      if (!hooks.is_object()) return fail("hooks 字段必须是 JSON 对象");
      // ZCode needs this switch as well as the entries: hooks_installed reports false unless it is
      // exactly true.
      hooks["enabled"] = true;
      if (!hooks.contains("events")) hooks["events"] = SortedJson::object();
      SortedJson& events = hooks["events"];
      if (!events.is_object()) return fail("hooks.events 字段必须是 JSON 对象");
      for (const HookRow& row : adapter_hook_table(adapter)) {
        auto it = events.find(row.hook_name);
        if (it != events.end() && !it->is_array()) return fail(fmt::format("hooks.events.{} 必须是 JSON 数组", row.hook_name));
        // Indexing a missing name creates a null value, which push_back turns into an array. The
        // check above has already ruled out other types.
        events[std::string(row.hook_name)].push_back(build_hook_group(build_process_hook_entry(bridge, row.event_type)));
      }
      return {};
    }
    case HookFileForm::antigravity_sets:
      // Assigning replaces everything under our key, so anything left in the set after stripping
      // is dropped here.
      doc[std::string(kAntigravityHookSet)] = build_antigravity_hook_set(bridge);
      return {};
    default: return fail(std::string(kUnsupportedAdapterText));
  }
}

}  // namespace

// Changes only the document in memory; the callers compare it with a copy to decide whether to
// write. ZCode and Antigravity documents that lack the expected objects succeed unchanged, since
// there is nothing of ours in them.
Status remove_own_hook_entries(SortedJson& doc, TaskSource adapter) {
  switch (hook_file_form(adapter)) {
    case HookFileForm::hook_lists: {
      auto hooks = require_hooks_object(doc);
      if (!hooks) return fail(hooks.error());
      return clean_lists(**hooks, adapter, "hooks.");
    }
    case HookFileForm::zcode_events: {
      if (!doc.is_object()) return {};
      auto hooks = doc.find("hooks");
      if (hooks == doc.end() || !hooks->is_object()) return {};
      auto events = hooks->find("events");
      if (events == hooks->end() || !events->is_object()) return {};
      return clean_lists(*events, adapter, "hooks.events.");
    }
    case HookFileForm::antigravity_sets: {
      if (!doc.is_object()) return {};
      // Looks through every named set, not just ours, so entries of ours that sit in another set
      // go too. Lists emptied there stay; only our own set is tidied below.
      for (auto& [key, set] : doc.items()) {
        if (!set.is_object()) continue;
        for (std::string_view name : kAntigravityCleanupLists) {
          auto it = set.find(name);
          if (it != set.end() && it->is_array()) strip_own_groups(*it, adapter);
        }
      }
      auto ours = doc.find(kAntigravityHookSet);
      if (ours != doc.end() && ours->is_object()) {
        for (auto it = ours->begin(); it != ours->end();) {
          if (it.key() != "enabled" && it->is_array() && it->empty()) {
            // erase() returns the following element, so the iterator advances only in the other
            // branch.
            it = ours->erase(it);
          } else {
            ++it;
          }
        }
        // A set with nothing left but its switch is removed whole: {"enabled":true,"Stop":[]}
        // first loses "Stop", then the set itself goes.
        if (ours->empty() || (ours->size() == 1 && ours->contains("enabled"))) doc.erase(ours);
      }
      return {};
    }
    default: return fail(std::string(kUnsupportedAdapterText));
  }
}

// Judges the document alone. Whether the bridge file exists and whether Codex trusts the entries
// is added by read_adapter_status.
bool hooks_installed(const SortedJson& doc, TaskSource adapter) {
  if (!doc.is_object()) return false;
  switch (hook_file_form(adapter)) {
    case HookFileForm::hook_lists: {
      auto hooks = doc.find("hooks");
      return hooks != doc.end() && hooks->is_object() && rows_present(*hooks, adapter);
    }
    case HookFileForm::zcode_events: {
      auto hooks = doc.find("hooks");
      if (hooks == doc.end() || !hooks->is_object()) return false;
      auto enabled = hooks->find("enabled");
      // Compared as JSON, so only the boolean true passes; the string "true" or the number 1 does
      // not.
      if (enabled == hooks->end() || *enabled != SortedJson(true)) return false;
      auto events = hooks->find("events");
      return events != hooks->end() && events->is_object() && rows_present(*events, adapter);
    }
    case HookFileForm::antigravity_sets: {
      // The three events are searched across all enabled sets together, so they may come from
      // different sets.
      auto sets = enabled_hook_sets(doc);
      bool progress = false;
      for (const SortedJson* set : sets) {
        auto it = set->find("PostToolUse");
        if (it == set->end() || !it->is_array()) continue;
        for (const auto& item : *it) {
          if (!item.is_object()) continue;
          auto hooks = item.find("hooks");
          if (hooks == item.end() || !hooks->is_array()) continue;
          // Progress entries count only inside the "hooks" array of a PostToolUse item, not
          // directly in the list.
          for (const auto& e : *hooks)
            if (own_entry_has_event(e, adapter, "task.progress")) progress = true;
        }
      }
      return progress && hook_sets_have_event(sets, "PreInvocation", "task.started") &&
             hook_sets_have_event(sets, "Stop", "task.completed");
    }
    default: return false;
  }
}

Result<AdapterStatus> read_adapter_status(const platform::KnownFolders& folders, TaskSource adapter) {
  if (is_read_only_monitor(adapter)) return monitor_status(folders, adapter);
  if (!is_hook_adapter(adapter)) return fail(std::string(kUnsupportedAdapterText));
  auto path = adapter_config_path(folders, adapter);
  if (!path) return fail(path.error());
  // Install and uninstall call this function while their own hold is still alive, so own_hook_file
  // has to allow nested holds by one caller.
  const auto owned = own_hook_file(adapter);
  std::error_code ec;
  // Checked before the hook file is opened. The refusal is returned as a status, not as an error,
  // so the caller still gets the path, the bridge's presence and the reason to show.
  if (auto refused = agent_folder_refusal(*path)) {
    AdapterStatus status{std::string(task_source_text(adapter)), false, path_display_text(*path),
                         fs::exists(installed_bridge_path(folders), ec), adapter == TaskSource::codex, *refused, {}};
    status.folder_refused = true;
    return status;
  }
  bool present = false;
  SortedJson doc;
  // A missing hook file is no error: `present` stays false and the status says the adapter is not
  // installed. A file that exists but cannot be read or parsed does fail the call.
  if (fs::exists(*path, ec)) {
    auto read = read_hooks_config(*path);
    if (!read) return fail(read.error());
    doc = std::move(*read);
    present = hooks_installed(doc, adapter);
  }
  bool bridge = fs::exists(installed_bridge_path(folders), ec);
  AdapterStatus status{std::string(task_source_text(adapter)), present && bridge, path_display_text(*path), bridge,
                       adapter == TaskSource::codex, std::string(status_message(adapter, present, bridge)), {}};
  // Kept apart from the installed flag, which also needs the bridge. Hooks written without a
  // bridge file can thus be told from no hooks at all.
  status.hooks_written = present;
  // Trust matters only once the entries and the bridge are both there. The states come from
  // config.toml in the hook file's own folder, and a failure to read them fails the whole status.
  if (adapter == TaskSource::codex && present && bridge) {
    auto states = read_codex_hook_states(path->parent_path() / "config.toml");
    if (!states) return fail(states.error());
    CodexHookTrust trust = codex_hook_trust(*path, doc, *states);
    status.trust = std::string(codex_hook_trust_text(trust));
    status.message = codex_trust_message(trust, status.message);
  }
  return status;
}

Result<AdapterStatus> install_adapter_hooks(const platform::KnownFolders& folders,
                                            const std::optional<fs::path>& resource_dir, TaskSource adapter) {
  if (is_read_only_monitor(adapter)) return monitor_status(folders, adapter);
  if (!is_hook_adapter(adapter)) return fail(std::string(kUnsupportedAdapterText));
  // The bridge comes first because its path goes into every new entry. If it cannot be installed,
  // the hook file is left untouched.
  auto bridge = install_bridge_copy(folders, resource_dir);
  if (!bridge) return fail(bridge.error());
  auto path = adapter_config_path(folders, adapter);
  if (!path) return fail(path.error());

  const auto owned = own_hook_file(adapter);
  if (auto refused = refuse_foreign_folder(*path, adapter); !refused) return fail(refused.error());
  SortedJson doc = SortedJson::object();
  std::error_code ec;
  if (fs::exists(*path, ec)) {
    auto read = read_hooks_config(*path);
    if (!read) return fail(read.error());
    doc = std::move(*read);
  }
  // This copy and the recorded places must be taken before stripping: one decides whether to
  // write, the other says where refreshed entries go.
  const SortedJson original = doc;
  const auto places = own_entry_places(doc, adapter);
  if (auto removed = remove_own_hook_entries(doc, adapter); !removed) return fail(removed.error());
  if (adapter == TaskSource::codex || adapter == TaskSource::grok_cli) {
    // Added only when absent, so a description or version already in the file is kept.
    if (!doc.contains("description")) doc["description"] = kHookDescriptionText;
  } else if (adapter == TaskSource::cursor) {
    if (!doc.contains("version")) doc["version"] = 1;
  }
  if (auto added = add_entries(doc, adapter, *bridge); !added) return fail(added.error());
  restore_own_entry_places(doc, adapter, places);
  // If our entries were already current and in place, stripping and adding yield an equal
  // document. The file, its timestamp and its backup are then left alone.
  if (doc != original) {
    if (auto written = write_hooks_config(*path, doc); !written) return fail(written.error());
  }
  // The status is read afresh from disk, so the result describes what is really there after the
  // write, Codex trust included.
  return read_adapter_status(folders, adapter);
}

Result<AdapterStatus> uninstall_adapter_hooks(const platform::KnownFolders& folders, TaskSource adapter) {
  if (is_read_only_monitor(adapter)) return monitor_status(folders, adapter);
  if (!is_hook_adapter(adapter)) return fail(std::string(kUnsupportedAdapterText));
  auto path = adapter_config_path(folders, adapter);
  if (!path) return fail(path.error());
  const auto owned = own_hook_file(adapter);
  if (auto refused = refuse_foreign_folder(*path, adapter); !refused) return fail(refused.error());
  std::error_code ec;
  // Without a hook file there is nothing to remove, and none is created.
  if (!fs::exists(*path, ec)) return read_adapter_status(folders, adapter);
  auto doc = read_hooks_config(*path);
  if (!doc) return fail(doc.error());
  const SortedJson original = *doc;
  if (auto removed = remove_own_hook_entries(*doc, adapter); !removed) return fail(removed.error());
  // A file without our entries is not rewritten merely to change its formatting. The bridge copy
  // stays in any case, as other adapters' entries may use it.
  if (*doc != original) {
    if (auto written = write_hooks_config(*path, *doc); !written) return fail(written.error());
  }
  return read_adapter_status(folders, adapter);
}

// An agent that is not on this machine counts as success, so starting up creates no hook file for
// it.
Status bind_adapter_at_start(const platform::KnownFolders& folders, const std::optional<fs::path>& resource_dir,
                             TaskSource adapter) {
  if (!agent_home_present(folders, adapter)) return {};
  if (auto installed = install_adapter_hooks(folders, resource_dir, adapter); !installed) return fail(installed.error());
  return {};
}

// Returns true only after a successful install. False means the adapter is switched off or its
// agent has no home here; a failed install is an error.
Result<bool> bind_adapter_if_enabled(const platform::KnownFolders& folders, const std::optional<fs::path>& resource_dir,
                                     TaskSource adapter, const std::function<bool()>& enabled) {
  const auto owned = own_hook_file(adapter);
  // Asked while `owned` is held, so the answer and the install that follows from it fall within
  // the same hold.
  if (!enabled()) return false;
  if (!agent_home_present(folders, adapter)) return false;
  if (auto installed = install_adapter_hooks(folders, resource_dir, adapter); !installed) return fail(installed.error());
  return true;
}

void auto_bind_enabled_adapters(const platform::KnownFolders& folders, const std::optional<fs::path>& resource_dir,
                                const std::function<bool(TaskSource)>& enabled) {
  // A failed refresh is only logged, and the binding goes on, since each install below puts the
  // bridge in place again and reports its own failure.
  if (auto refreshed = refresh_installed_bridge(folders, resource_dir); !refreshed) {
    log::warn(kLogTarget, "installed bridge refresh failed", {{"error", refreshed.error()}});
  }
  for (TaskSource adapter : kAdapterSources) {
    if (!enabled(adapter)) continue;
    // One adapter's failure is logged and the loop continues, so a broken hook file of one agent
    // does not keep the others from being bound.
    if (auto installed = bind_adapter_at_start(folders, resource_dir, adapter); !installed) {
      log::warn(kLogTarget, "enabled adapter auto-bind failed",
                {{"source", std::string(variant_name(adapter))}, {"error", installed.error()}});
    }
  }
}

// Works through the adapters independently and reports rather than fails: each file changed is
// listed in `removed`, each that could not be handled in `left` with its path and reason. Enabled
// settings are not consulted, so entries of switched-off adapters are withdrawn too.
HookWithdrawal withdraw_own_hook_entries(const platform::KnownFolders& folders) {
  HookWithdrawal out;
  for (TaskSource adapter : kAdapterSources) {
    if (!is_hook_adapter(adapter)) continue;
    auto path = adapter_config_path(folders, adapter);
    if (!path) continue;  // no home, so no hook file of the agent's either
    const auto owned = own_hook_file(adapter);
    std::error_code ec;
    if (!fs::exists(*path, ec)) continue;
    auto leave = [&](const Error& why) { out.left.push_back({path_display_text(*path), why.text()}); };
    auto doc = read_hooks_config(*path);
    if (!doc) {
      leave(doc.error());
      continue;
    }
    const SortedJson original = *doc;
    if (auto removed = remove_own_hook_entries(*doc, adapter); !removed) {
      leave(removed.error());
      continue;
    }
    // A file that held nothing of ours appears in neither list.
    if (*doc == original) continue;
    // Asked only once there is something to take out, so a refused folder whose file holds none of
    // our entries is not reported as left behind.
    if (auto refused = refuse_foreign_folder(*path, adapter); !refused) {
      leave(refused.error());
      continue;
    }
    if (auto written = write_hooks_config(*path, *doc); !written) {
      leave(written.error());
      continue;
    }
    // Reached only after a successful write, so an adapter is not listed as both removed and left.
    out.removed.push_back(adapter);
  }
  return out;
}

// Empty when nothing was removed and nothing was left. The removal sentence appears once however
// many agents it covers, while each file left behind gets a sentence of its own.
std::string hook_withdrawal_note(const HookWithdrawal& withdrawal) {
  std::string note;
  if (!withdrawal.removed.empty()) note = "已移除各代理中的钩子，修正后重新启动即可恢复。";
  for (const auto& left : withdrawal.left) {
    note += "未能移除 " + left.path + " 中的钩子：" + left.why;
    // Some reasons already end in a full stop and others, such as system error texts, do not.
    // Adding it only when missing keeps each sentence closed by exactly one.
    if (!left.why.ends_with("。")) note += "。";
  }
  return note;
}

}  // namespace quillmoth::adapters
