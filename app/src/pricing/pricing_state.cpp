/*
 * Keeps a price catalogue in memory and as a single text row in an SQLite file, and reports how
 * fresh it is. Construction checks the service root first, and only a good root leads to reading
 * the row, which must pass every load check before it becomes the state. Saving writes the file
 * alone, so a caller changes the in-memory state separately through with_cache. Failed checks move
 * the message and back-off, and the status merges these with the catalogue's age. The state and
 * the file path have separate mutexes, so file work does not block snapshots.
 */
#include "pricing/pricing_state.h"

#include <algorithm>
#include <system_error>

#include "base/relink_place.h"
#include "base/util/log.h"
#include "base/util/url.h"
#include "usage/usage_time.h"

#ifndef QUILLMOTH_PRICE_SERVICE_ROOT
#define QUILLMOTH_PRICE_SERVICE_ROOT "https://quillmoth.invalid"
#endif

namespace quillmoth::pricing {
namespace {

constexpr const char* kCacheUnreadable = "本地价格缓存无法读取，正在等待重新下载";
// A limit in bytes, inclusive: a body of exactly this size still loads.
constexpr int64_t kMaxCacheBody = 2101248;

// Accepts tab, printable ASCII and bytes from 0x80 up, and refuses line breaks and other controls.
// The loop variable is unsigned because high bytes could otherwise be negative and fail the range
// test. An empty tag passes.
bool header_safe(std::string_view tag) {
  for (unsigned char c : tag) {
    if (c == 0x09 || (c >= 0x20 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

}  // namespace

std::string_view built_in_price_service_root() { return QUILLMOTH_PRICE_SERVICE_ROOT; }

Result<std::string> catalog_url_for_root(std::string_view root) {
  auto url = url::parse(root);
  if (!url) return fail("价格服务地址无效");
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty() || !url->host ||
      url->host->empty() || url->path != "/" || url->query || url->fragment)
    return fail("价格服务必须使用官方 HTTPS 根地址");
  // With or without the final slash the result is the same string, which matters because the
  // loader compares a cached origin with it character by character.
  std::string base(root);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/pricing/v1/catalog";
}

PricingSettings pricing_settings_for(const std::filesystem::path& cache_dir) {
  PricingSettings s;
  s.service_root = std::string(built_in_price_service_root());
  s.cache_db_path = cache_dir / "pricing-cache.sqlite";
  return s;
}

// The later initialisers read settings_, so it must stay declared before them in the class.
PricingState::PricingState(PricingSettings settings)
    : settings_(std::move(settings)),
      cache_db_path_(settings_.cache_db_path),
      catalog_url_(catalog_url_for_root(settings_.service_root)) {
  if (!catalog_url_) {
    cache_.last_error = catalog_url_.error().text();
  } else {
    cache_ = load_pricing_cache(settings_.cache_db_path, *catalog_url_, now());
  }
}

std::filesystem::path PricingState::cache_db_path() const {
  std::lock_guard lock(path_mutex_);
  return cache_db_path_;
}

Status PricingState::store_cache(const DiskCache& cache) {
  // Works on a copy of the path, so path_mutex_ is not held during the file work.
  const std::filesystem::path path = cache_db_path();
  const std::filesystem::path folder = path.parent_path();
  auto place = relink_place(folder, settings_.fallback_dir.empty() ? folder : settings_.fallback_dir,
                            sqlite_file_names(path.filename().string()));
  if (!place) return fail(place.error());
  const std::filesystem::path target = place->folder / path.filename();
  // The path changes only after a successful write, so a failed one leaves the former file in use.
  if (auto stored = store_pricing_cache(target, cache); !stored) return stored;
  if (!place->refused || target == path) return {};
  {
    // The lock ends before the callback runs, so the callback may call cache_db_path() without
    // deadlock.
    std::lock_guard lock(path_mutex_);
    cache_db_path_ = target;
  }
  log::warn("pricing", "price cache folder refused; the cache is kept in the application folder",
            {{"path", target.string()}, {"gone from", path.string()}, {"why", *place->refused}});
  if (settings_.relinked) settings_.relinked(relinked_elsewhere_notice("价格缓存", path, target, *place->refused), *place->refused);
  return {};
}

int64_t PricingState::now() const {
  return settings_.now_seconds ? settings_.now_seconds() : unix_now_seconds();
}

// One lock covers both parts, so the status describes the catalogue returned with it. The mutex is
// not recursive: do not call this from inside with_cache.
PricingSnapshot PricingState::snapshot() const {
  std::lock_guard lock(mutex_);
  PricingSnapshot snap;
  snap.status = pricing_status_of(cache_, now());
  if (cache_.disk) snap.catalog = cache_.disk->published;
  return snap;
}

Result<sqlite::Db> open_pricing_cache_db(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec));
  }
  // SQLITE_OPEN_NOMUTEX means one connection must not be used by two threads at once. The busy
  // timeout below makes a locked file wait up to five seconds before it fails.
  auto db = sqlite::Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(db.error());
  (void)db->set_busy_timeout(5000);
  if (auto s = db->exec("CREATE TABLE IF NOT EXISTS catalog_cache(id INTEGER PRIMARY KEY CHECK(id=1), "
                        "body TEXT NOT NULL)");
      !s)
    return std::unexpected(s.error());
  return db;
}

namespace {

// Runs a one-column query on row 1 and reads column 0 with `read`; no row gives none.
template <class T, class Read>
Result<std::optional<T>> query_row1(sqlite::Db& db, std::string_view sql, Read read) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // No row is a normal outcome, kept apart from a query error.
  if (!*row) return std::optional<T>();
  auto value = read(*st);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

}  // namespace

Result<std::optional<int64_t>> query_pricing_cache_length(sqlite::Db& db) {
  // The cast makes length() count bytes; on text it counts characters, and a Chinese character of
  // three UTF-8 bytes would count as one.
  return query_row1<int64_t>(db, "SELECT length(CAST(body AS BLOB)) FROM catalog_cache WHERE id=1",
                             [](const sqlite::Statement& s) { return s.integer(0); });
}

Result<std::optional<std::string>> query_pricing_cache_body(sqlite::Db& db) {
  return query_row1<std::string>(db, "SELECT body FROM catalog_cache WHERE id=1",
                                 [](const sqlite::Statement& s) { return s.text(0); });
}

Status store_pricing_cache(const std::filesystem::path& path, const DiskCache& cache) {
  auto db = open_pricing_cache_db(path);
  if (!db) return std::unexpected(db.error());
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return std::unexpected(tx.error());
  // The fixed id with the conflict clause overwrites the single row, so repeated stores never add
  // a second.
  if (auto r = db->run("INSERT INTO catalog_cache(id,body) VALUES(1,?1) ON CONFLICT(id) DO "
                       "UPDATE SET body=excluded.body",
                       {write_disk_cache(cache)});
      !r)
    return std::unexpected(r.error());
  return tx->commit();
}

PricingCacheState load_pricing_cache(const std::filesystem::path& db_path,
                                     const std::string& catalog_url, int64_t now) {
  PricingCacheState state;
  // The disk field is filled only in the last step, so each failure returns an error without a
  // catalogue.
  auto unusable = [&] {
    state.last_error = kCacheUnreadable;
    return state;
  };
  auto db = open_pricing_cache_db(db_path);
  if (!db) return unusable();
  // The size is queried first so that an oversized body is not read into memory.
  auto length = query_pricing_cache_length(*db);
  if (!length) return unusable();
  if (*length && **length > kMaxCacheBody) return unusable();
  auto body = query_pricing_cache_body(*db);
  if (!body) return unusable();
  if (!*body) return state;
  auto cache = read_pricing_disk_cache(**body);
  if (!cache || !validate_pricing_catalog(cache->published)) return unusable();
  // This follows parsing and validation, so a damaged row reports an error whatever its origin,
  // while a sound row of another address is passed over silently.
  if (cache->origin != catalog_url) return state;
  // The clock may lag the stored time by up to 300 seconds; 301 is refused.
  if (cache->checked_at <= 0 || cache->checked_at > now + 300 || cache->etag.size() > 160 ||
      !header_safe(cache->etag))
    return unusable();
  state.disk = std::move(*cache);
  return state;
}

void record_pricing_failure(PricingCacheState& cache, std::string_view message, int64_t now) {
  cache.last_error = std::string(message) + "；" + (cache.disk ? "继续使用本地缓存" : "尚无可用价格缓存");
  // The cap at 8 also bounds the shift below. The third failure waits 60 << 2 = 240 seconds, the
  // seventh would give 3840 and is cut to 3600.
  cache.failure_count = std::min<uint32_t>(cache.failure_count + 1, 8);
  int64_t delay = std::min<int64_t>(60LL << (cache.failure_count - 1), 3600);
  cache.next_attempt_at = now + delay;
}

PricingStatus pricing_status_of(const PricingCacheState& cache, int64_t now) {
  PricingStatus st;
  int64_t due = 0;
  if (cache.disk) {
    const Published& p = cache.disk->published;
    due = cache.disk->checked_at + p.catalog.refresh_after_seconds;
    st.version = p.version;
    st.updated_at = p.updated_at;
    st.usd_cny = p.catalog.usd_cny;
    st.fx_as_of = p.catalog.fx_as_of;
    if (cache.disk->checked_at > 0)
      st.last_checked_at = format_utc_seconds_plus_offset(cache.disk->checked_at);
  }
  // The later of the two times wins, so back-off can postpone a check that is already due. With
  // neither set, next stays 0 and no time is reported.
  int64_t next = std::max(due, cache.next_attempt_at);
  if (next > 0) st.next_check_at = format_utc_seconds_plus_offset(next);
  // A catalogue due exactly now is already stale, and without one due is 0, so the status is stale
  // too.
  st.stale = due <= now;
  st.error = cache.last_error;
  return st;
}

nlohmann::ordered_json serialize_pricing_status(const PricingStatus& s) {
  using oj = nlohmann::ordered_json;
  // An empty optional becomes null, so the keys are always present, in the order inserted.
  auto opt = [](const auto& v) { return v ? oj(*v) : oj(nullptr); };
  oj out = oj::object();
  out["version"] = opt(s.version);
  out["updatedAt"] = opt(s.updated_at);
  out["lastCheckedAt"] = opt(s.last_checked_at);
  out["nextCheckAt"] = opt(s.next_check_at);
  out["stale"] = s.stale;
  out["error"] = opt(s.error);
  out["usdCny"] = opt(s.usd_cny);
  out["fxAsOf"] = opt(s.fx_as_of);
  return out;
}

}  // namespace quillmoth::pricing
