// The pricing state: the one owner of the price catalogue in use, its cached copy in
// "pricing-cache.sqlite", the last check's error and the back-off after failed checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pricing/catalog.h"
#include "base/util/result.h"
#include "store/sqlite.h"

namespace quillmoth::pricing {

// The price service root built into this program (QUILLMOTH_PRICE_SERVICE_ROOT).
std::string_view built_in_price_service_root();

// Checks the root's form and gives the catalogue address (the root as written, trailing
// "/" removed, followed by "/api/pricing/v1/catalog"), or "价格服务地址无效" when it does
// not parse, or "价格服务必须使用官方 HTTPS 根地址" when it is not a bare https root.
Result<std::string> catalog_url_for_root(std::string_view root);

struct PricingCacheState {
  std::optional<DiskCache> disk;
  std::optional<std::string> last_error;
  int64_t next_attempt_at = 0;
  uint32_t failure_count = 0;
};

struct PricingStatus {
  std::optional<uint64_t> version;
  std::optional<std::string> updated_at;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> next_check_at;
  bool stale = true;
  std::optional<std::string> error;
  std::optional<double> usd_cny;
  std::optional<std::string> fx_as_of;
};

struct PricingSnapshot {
  std::optional<Published> catalog;
  PricingStatus status;
};

// Where the state reaches the service and keeps its cache. The program's own settings
// come from pricing_settings_for(cache_dir); tests give a local root and the certificate
// (PEM file) of their own server.
struct PricingSettings {
  std::string service_root;
  std::filesystem::path cache_db_path;
  std::filesystem::path trusted_ca_file;          // empty: the system's trust store
  std::function<int64_t()> now_seconds;           // empty: the system clock
  // Where the cache is written once its folder is no longer the user's sound folder
  // (deleted, and another user made one at the same name): the application folder;
  // empty: its own folder is the only place, held to the application folder's rule.
  std::filesystem::path fallback_dir;
  // Told the sentence for the user and why the folder was refused, when the cache has
  // been written into `fallback_dir` for that reason.
  std::function<void(const std::string& notice, const std::string& refused)> relinked;
};

// The built-in root with "pricing-cache.sqlite" in `cache_dir`.
PricingSettings pricing_settings_for(const std::filesystem::path& cache_dir);

class PricingState {
 public:
  // Builds the state: checks the root, then loads the cache file (never fails; every
  // problem ends up as last_error).
  explicit PricingState(PricingSettings settings);

  // The catalogue address, or the root check's message when it failed.
  const Result<std::string>& catalog_url() const { return catalog_url_; }
  // The cache file in use: the settings' one until a write had to go to the fallback.
  std::filesystem::path cache_db_path() const;
  const std::filesystem::path& trusted_ca_file() const { return settings_.trusted_ca_file; }
  int64_t now() const;

  // The catalogue in use (a copy) and the status, taken under the cache lock.
  PricingSnapshot snapshot() const;

  // Runs `fn` with the cache state locked.
  template <class Fn>
  auto with_cache(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(cache_);
  }

  // Writes `cache` to the cache file (store_pricing_cache), after holding its folder and
  // the file to the cache-directory rule (relink_place): a folder or file there that is
  // refused is not written into, the cache goes into the fallback folder, which is the
  // cache file from then on, and the settings' `relinked` is told (outside any lock of
  // this state's). The error when nothing may be written.
  Status store_cache(const DiskCache& cache);

  // The single-holder check lock; only ever tried.
  bool try_begin_check() { return !checking_.exchange(true); }
  void end_check() { checking_.store(false); }

 private:
  PricingSettings settings_;
  mutable std::mutex path_mutex_;
  std::filesystem::path cache_db_path_;  // behind path_mutex_
  Result<std::string> catalog_url_;
  mutable std::mutex mutex_;
  PricingCacheState cache_;
  std::atomic<bool> checking_{false};
};

// The cache file: opening (folder and table created), size and body queries, the write.
Result<sqlite::Db> open_pricing_cache_db(const std::filesystem::path& path);
Result<std::optional<int64_t>> query_pricing_cache_length(sqlite::Db& db);
Result<std::optional<std::string>> query_pricing_cache_body(sqlite::Db& db);
Status store_pricing_cache(const std::filesystem::path& path, const DiskCache& cache);

// Reads the cache file into a cache state for `catalog_url`: no file or row, or a row of
// another address, gives no catalogue and no error; anything unusable gives
// "本地价格缓存无法读取，正在等待重新下载".
PricingCacheState load_pricing_cache(const std::filesystem::path& db_path,
                                     const std::string& catalog_url, int64_t now);

// Records a failed check: the message with its suffix, the count and the back-off.
void record_pricing_failure(PricingCacheState& cache, std::string_view message, int64_t now);

// The status of a cache state at `now`.
PricingStatus pricing_status_of(const PricingCacheState& cache, int64_t now);

// {"version","updatedAt","lastCheckedAt","nextCheckAt","stale","error","usdCny","fxAsOf"}.
nlohmann::ordered_json serialize_pricing_status(const PricingStatus& status);

}  // namespace quillmoth::pricing
