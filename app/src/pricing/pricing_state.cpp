#include "pricing/pricing_state.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include "pricing/url_parts.h"
#include "usage/usage_time.h"

#ifndef QUILLMOTH_PRICE_SERVICE_ROOT
#define QUILLMOTH_PRICE_SERVICE_ROOT "https://quillmoth.invalid"
#endif

namespace quillmoth::pricing {
namespace {

constexpr const char* kCacheUnreadable = "本地价格缓存无法读取，正在等待重新下载";
constexpr int64_t kMaxCacheBody = 2101248;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

bool header_safe(std::string_view tag) {
  for (unsigned char c : tag) {
    if (c == 0x09 || (c >= 0x20 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

Status exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : db_error(db);
    sqlite3_free(err);
    return fail(msg);
  }
  return {};
}

}  // namespace

std::string_view built_in_price_service_root() { return QUILLMOTH_PRICE_SERVICE_ROOT; }

Result<std::string> catalog_url_for_root(std::string_view root) {
  auto url = parse_absolute_url(root);
  if (!url) return fail("价格服务地址无效");
  if (url->scheme != "https" || !url->username.empty() || url->password || !url->host ||
      url->host->empty() || url->path != "/" || url->query || url->fragment)
    return fail("价格服务必须使用官方 HTTPS 根地址");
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

PricingState::PricingState(PricingSettings settings)
    : settings_(std::move(settings)), catalog_url_(catalog_url_for_root(settings_.service_root)) {
  if (!catalog_url_) {
    cache_.last_error = catalog_url_.error();
  } else {
    cache_ = load_pricing_cache(settings_.cache_db_path, *catalog_url_, now());
  }
}

int64_t PricingState::now() const {
  return settings_.now_seconds ? settings_.now_seconds() : unix_now_seconds();
}

PricingSnapshot PricingState::snapshot() const {
  std::lock_guard lock(mutex_);
  PricingSnapshot snap;
  snap.status = pricing_status_of(cache_, now());
  if (cache_.disk) snap.catalog = cache_.disk->published;
  return snap;
}

Result<sqlite3*> open_pricing_cache_db(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) return fail(db_error(raw));
  sqlite3_busy_timeout(raw, 5000);
  if (auto s = exec(raw,
                    "CREATE TABLE IF NOT EXISTS catalog_cache(id INTEGER PRIMARY KEY CHECK(id=1), "
                    "body TEXT NOT NULL)");
      !s)
    return std::unexpected(s.error());
  return db.release();
}

namespace {

// Runs a one-column query on row 1 and reads column 0 with `read`.
template <class T, class Read>
Result<std::optional<T>> query_row1(sqlite3* db, const char* sql, Read read) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return fail(db_error(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return std::optional<T>();
  if (rc != SQLITE_ROW) return fail(db_error(db));
  return read(stmt);
}

}  // namespace

Result<std::optional<int64_t>> query_pricing_cache_length(sqlite3* db) {
  return query_row1<int64_t>(db, "SELECT length(CAST(body AS BLOB)) FROM catalog_cache WHERE id=1",
                             [](sqlite3_stmt* s) -> Result<std::optional<int64_t>> {
                               if (sqlite3_column_type(s, 0) != SQLITE_INTEGER)
                                 return fail("Invalid column type at index: 0");
                               return std::optional<int64_t>(sqlite3_column_int64(s, 0));
                             });
}

Result<std::optional<std::string>> query_pricing_cache_body(sqlite3* db) {
  return query_row1<std::string>(db, "SELECT body FROM catalog_cache WHERE id=1",
                                 [](sqlite3_stmt* s) -> Result<std::optional<std::string>> {
                                   if (sqlite3_column_type(s, 0) != SQLITE_TEXT)
                                     return fail("Invalid column type at index: 0");
                                   const unsigned char* t = sqlite3_column_text(s, 0);
                                   int n = sqlite3_column_bytes(s, 0);
                                   return std::optional<std::string>(
                                       std::string(reinterpret_cast<const char*>(t), n));
                                 });
}

Status store_pricing_cache(const std::filesystem::path& path, const DiskCache& cache) {
  auto opened = open_pricing_cache_db(path);
  if (!opened) return std::unexpected(opened.error());
  DbHandle db(*opened);
  if (auto s = exec(db.get(), "BEGIN IMMEDIATE"); !s) return s;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "INSERT INTO catalog_cache(id,body) VALUES(1,?1) ON CONFLICT(id) DO "
                         "UPDATE SET body=excluded.body",
                         -1, &stmt, nullptr) != SQLITE_OK)
    return fail(db_error(db.get()));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
  std::string body = write_disk_cache(cache);
  sqlite3_bind_text(stmt, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) != SQLITE_DONE) return fail(db_error(db.get()));
  guard.reset();
  // An uncommitted transaction is rolled back when the connection closes.
  return exec(db.get(), "COMMIT");
}

PricingCacheState load_pricing_cache(const std::filesystem::path& db_path,
                                     const std::string& catalog_url, int64_t now) {
  PricingCacheState state;
  auto unusable = [&] {
    state.last_error = kCacheUnreadable;
    return state;
  };
  auto opened = open_pricing_cache_db(db_path);
  if (!opened) return unusable();
  DbHandle db(*opened);
  auto length = query_pricing_cache_length(db.get());
  if (!length) return unusable();
  if (*length && **length > kMaxCacheBody) return unusable();
  auto body = query_pricing_cache_body(db.get());
  if (!body) return unusable();
  if (!*body) return state;
  auto cache = read_pricing_disk_cache(**body);
  if (!cache || !validate_pricing_catalog(cache->published)) return unusable();
  if (cache->origin != catalog_url) return state;
  if (cache->checked_at <= 0 || cache->checked_at > now + 300 || cache->etag.size() > 160 ||
      !header_safe(cache->etag))
    return unusable();
  state.disk = std::move(*cache);
  return state;
}

void record_pricing_failure(PricingCacheState& cache, std::string_view message, int64_t now) {
  cache.last_error = std::string(message) + "；" + (cache.disk ? "继续使用本地缓存" : "尚无可用价格缓存");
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
  int64_t next = std::max(due, cache.next_attempt_at);
  if (next > 0) st.next_check_at = format_utc_seconds_plus_offset(next);
  st.stale = due <= now;
  st.error = cache.last_error;
  return st;
}

nlohmann::ordered_json serialize_pricing_status(const PricingStatus& s) {
  using oj = nlohmann::ordered_json;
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
