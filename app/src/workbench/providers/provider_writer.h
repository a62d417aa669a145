// The interface through which the provider code reaches an agent's configuration files:
// one writer per app (write, preview, read live) and the snapshot of what is live, plus
// the live-configuration steps that lists and activation run before they act.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/sqlite.h"
#include "workbench/providers/provider_records.h"
#include "workbench/safe_fs.h"

namespace quillmoth::workbench::providers {

// The provider settings found in an app's live files.
struct LiveProviderSnapshot {
  std::string hash;  // sha256_hex of the app's hash object; recorded as provider_state.live_hash
  std::string name;
  std::string base_url;  // empty under the official login
  std::string api_key;   // empty when none
  std::string auth_mode;
  std::optional<std::string> model;
  ProviderConfigExt config;
  std::optional<std::string> stale_auth_warning;
  bool custom = false;  // a custom endpoint rather than the official login
};

// One file that a write would produce, the key masked.
struct ProviderWritePreview {
  std::string path;
  std::string format;
  std::string content;
};

// {path, format, content}.
nlohmann::ordered_json provider_write_preview_json(const ProviderWritePreview& preview);

// The writer of one agent app. Each writes only through safe_write_config with scope
// "provider", keeps its baseline with the baseline operations, and never throws.
class ProviderWriter {
 public:
  virtual ~ProviderWriter() = default;
  // Writes `provider` into the app's files under `home` and gives the hash of the live
  // snapshot read right after the write, or the failure text.
  virtual Result<std::string> write(sqlite::Db& store, const ProviderRecord& provider,
                                    const std::filesystem::path& home, const std::filesystem::path& backups_root) = 0;
  // The files a write would produce, nothing written.
  virtual Result<std::vector<ProviderWritePreview>> preview(const ProviderRecord& provider,
                                                            const std::filesystem::path& home) = 0;
  // What the app's live files hold now.
  virtual Result<LiveProviderSnapshot> read_live(const std::filesystem::path& home) = 0;
};

// A writer made of its three operations, for an app whose writer keeps no state.
struct ProviderWriterFunctions {
  std::function<Result<std::string>(sqlite::Db& store, const ProviderRecord& provider,
                                    const std::filesystem::path& home, const std::filesystem::path& backups_root)>
      write;
  std::function<Result<std::vector<ProviderWritePreview>>(const ProviderRecord& provider,
                                                          const std::filesystem::path& home)>
      preview;
  std::function<LiveProviderSnapshot(const std::filesystem::path& home)> read_live;  // never fails
};
std::shared_ptr<ProviderWriter> make_provider_writer(ProviderWriterFunctions functions);

// One live-configuration step over the command's store for an app: the first-time import
// of the live files, or the back-fill of a hand edit into the active provider.
using LiveStep = std::function<Status(sqlite::Db& store, std::string_view app, const std::filesystem::path& home)>;

// The writers by exact app id and the live steps. An app without a writer here has none
// installed in this build: activation then records the switch in the store only, and an
// empty step does nothing.
struct ProviderWriters {
  std::map<std::string, std::shared_ptr<ProviderWriter>, std::less<>> by_app;
  LiveStep bootstrap_live;      // before every list and activation
  LiveStep update_from_live;    // before the active provider stops being live

  // The writer of `app`; null when none is installed.
  ProviderWriter* find(std::string_view app) const;
  Status bootstrap(sqlite::Db& store, std::string_view app, const std::filesystem::path& home) const;
  Status update(sqlite::Db& store, std::string_view app, const std::filesystem::path& home) const;
};

// What the commands that may write an agent's files hand the provider operations.
struct WriteContext {
  std::filesystem::path home;          // the user's home folder
  std::filesystem::path backups_root;  // "workbench-backups" in the application folder
  const ProviderWriters& writers;
  Clock clock;
};

// Writes `provider` through the writer of its app (exact id). Gives the live hash, none
// when the app's writer is not installed (nothing written), or the writer's failure.
// An app other than the three fails with "工具 {} 还没有配置写入适配器。".
Result<std::optional<std::string>> write_provider_to_app(sqlite::Db& store, const ProviderRecord& provider,
                                                         const WriteContext& context);

}  // namespace quillmoth::workbench::providers
