/*
 * Reports whether three agents that are only watched, never hooked, have left data on this
 * machine, and turns any adapter's status into JSON for the settings view. Each describe function
 * resolves one path from the known folders, fails if that path cannot be determined, and otherwise
 * picks its message by whether the path exists. Nothing is opened or written, so a status is a
 * snapshot that may be out of date by the next call.
 */
#include "adapters/adapter_status.h"

#include <filesystem>

#include "adapters/hook_catalogue.h"
#include "tasks/agent_homes.h"

namespace quillmoth::adapters {
namespace fs = std::filesystem;
namespace {

// The braces fill AdapterStatus by position: the `true, false` pair is bridge_installed and
// requires_trust, so reordering the struct's fields would silently change the meaning here. The
// fields after message keep their defaults. The path is reported even when nothing was found
// there.
AdapterStatus monitor_status(std::string source, const fs::path& path, bool installed, std::string_view found,
                             std::string_view missing) {
  return {std::move(source), installed, path_display_text(path), true, false,
          std::string(installed ? found : missing)};
}

}  // namespace

nlohmann::ordered_json adapter_status_json(const AdapterStatus& s) {
  nlohmann::ordered_json j;
  j["source"] = s.source;
  j["installed"] = s.installed;
  j["configPath"] = s.config_path;
  j["bridgeInstalled"] = s.bridge_installed;
  j["requiresTrust"] = s.requires_trust;
  j["message"] = s.message;
  j["trust"] = s.trust.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.trust);
  j["hooksWritten"] = s.hooks_written;
  j["folderRefused"] = s.folder_refused;
  return j;
}

std::string serialize_adapter_install_status(const AdapterStatus& status) {
  // Indent -1 gives a single line. The replace handler turns invalid UTF-8, which a path may
  // contain, into U+FFFD; the default handler would throw.
  return adapter_status_json(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<AdapterStatus> describe_workbuddy_adapter(const platform::KnownFolders& folders) {
  auto path = workbuddy_projects_dir(folders);
  if (!path) return fail(std::string(kNoHomeText));
  std::error_code ec;
  // A plain file of this name does not count. With the error_code overload, an unreadable path
  // gives false and reads as not detected instead of throwing.
  return monitor_status("workbuddy", *path, fs::is_directory(*path, ec),
                        "已检测到 WorkBuddy 本地会话，Quillmoth 会直接监听 JSONL 生命周期。",
                        "尚未检测到 WorkBuddy 本地会话目录；请先启动一次 WorkBuddy。");
}

Result<AdapterStatus> describe_marvis_adapter(const platform::KnownFolders& folders) {
  auto path = marvis_database_path(folders);
  if (!path) return fail(std::string(kNoHomeText));
  std::error_code ec;
  return monitor_status("marvis", *path, fs::exists(*path, ec),
                        "已检测到 Marvis 本地数据库，Quillmoth 会只读监听结构化生命周期。",
                        "尚未检测到 Marvis 本地数据库；请先启动 Marvis 并发起一次对话。");
}

Result<AdapterStatus> describe_dsh_adapter(const platform::KnownFolders& folders) {
  auto path = dsh_session_cache_path(folders);
  if (!path) return fail(std::string(kNoAppDataText));
  std::error_code ec;
  return monitor_status("dsh-desktop", *path, fs::exists(*path, ec),
                        "已检测到 DSH Desktop 本地会话，Quillmoth 会只读监听任务生命周期。",
                        "尚未检测到 DSH Desktop 会话缓存；请先启动 DSH Desktop 并发起一次对话。");
}

}  // namespace quillmoth::adapters
