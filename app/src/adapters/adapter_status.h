// One adapter's install state as the settings view shows it, and the status of the
// three read-only monitors, which only look whether the agent's local data exists (in
// the folders they are handed).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/util/result.h"

namespace quillmoth::platform {
class KnownFolders;
}

namespace quillmoth::adapters {

struct AdapterStatus {
  std::string source;
  bool installed = false;
  std::string config_path;
  bool bridge_installed = false;
  bool requires_trust = false;
  std::string message;
  // Codex only, once our hooks are in its file: "trusted", "untrusted", "modified"
  // (trusted before, changed since) or "disabled" (turned off in Codex); empty elsewhere.
  std::string trust;
  // Our hooks are in the agent's file; with the bridge missing the adapter is not
  // installed, and installing again repairs it.
  bool hooks_written = false;
  // The agent's folder belongs to another user or is open to others: nothing is written
  // there, and `message` says why.
  bool folder_refused = false;

  bool operator==(const AdapterStatus&) const = default;
};

// {"source","installed","configPath","bridgeInstalled","requiresTrust","message","trust",
// "hooksWritten","folderRefused"}, in this order, no key left out ("trust" null where it
// does not apply).
nlohmann::ordered_json adapter_status_json(const AdapterStatus& status);
// The same object as compact text.
std::string serialize_adapter_install_status(const AdapterStatus& status);

// WorkBuddy: installed when the projects folder exists. Fails with "无法定位用户目录".
Result<AdapterStatus> describe_workbuddy_adapter(const platform::KnownFolders& folders);
// Marvis: installed when the database file exists. Fails with "无法定位用户目录".
Result<AdapterStatus> describe_marvis_adapter(const platform::KnownFolders& folders);
// DSH Desktop: installed when the session cache exists. Fails with "无法定位用户数据目录".
Result<AdapterStatus> describe_dsh_adapter(const platform::KnownFolders& folders);

}  // namespace quillmoth::adapters
