/*
 * Exercises the root check, the cache file and the status rules against a fixed clock, with no
 * network. The file tests share one database path below the test root, and those expecting no file
 * or no row need that place empty when they start. Load cases write raw rows to reach states an
 * ordinary store would not produce, while the round-trip cases go through the real store. Status
 * cases work on plain cache states and need no file.
 */
#include "pricing/pricing_state.h"

#include <gtest/gtest.h>

#include "pricing/pricing_test_support.h"
#include "test_env.h"
#include "write_lock_holder.h"
#include "usage/usage_time.h"

namespace quillmoth::pricing {
namespace {

using testing::put_raw_cache_body;
using testing::sample_catalogue;

constexpr int64_t kNow = 1750000000;
constexpr const char* kRoot = "https://prices.example";
// Must stay equal to the address derived from kRoot, because a cached row with another origin is
// ignored.
constexpr const char* kUrl = "https://prices.example/api/pricing/v1/catalog";
constexpr const char* kUnreadableNotice = "本地价格缓存无法读取，正在等待重新下载";

std::filesystem::path db_path() { return quillmoth::testing::test_root() / "cache" / "pricing-cache.sqlite"; }

PricingSettings settings(std::string root = kRoot) {
  PricingSettings s;
  s.service_root = std::move(root);
  s.cache_db_path = db_path();
  // The frozen clock lets the tests compare whole timestamps as literals.
  s.now_seconds = [] { return kNow; };
  return s;
}

// The defaults give a cache that loads when checked_at is near kNow, so a case can spoil one field
// at a time.
DiskCache disk(int64_t checked_at, std::string etag = "\"v3\"", std::string origin = kUrl) {
  return DiskCache{std::move(origin), std::move(etag), checked_at, sample_catalogue()};
}

TEST(PricingRoot, CheckAndCatalogueAddress) {
  struct Case { const char* root; const char* expected; };
  const Case cases[] = {
      {"https://prices.example", kUrl},
      {"https://prices.example/", kUrl},
      {"https://prices.example:8443", "https://prices.example:8443/api/pricing/v1/catalog"},
      {"not a url", "价格服务地址无效"},
      {"http://prices.example", "价格服务必须使用官方 HTTPS 根地址"},
      {"https://u@prices.example", "价格服务必须使用官方 HTTPS 根地址"},
      {"https://prices.example/api", "价格服务必须使用官方 HTTPS 根地址"},
      {"https://prices.example/?q", "价格服务必须使用官方 HTTPS 根地址"},
      {"https://prices.example/#f", "价格服务必须使用官方 HTTPS 根地址"},
  };
  for (const Case& c : cases) {
    auto r = catalog_url_for_root(c.root);
    // Success and failure share one expected string: the address, or else the error text.
    EXPECT_EQ(r ? *r : r.error().text(), c.expected) << c.root;
  }
  EXPECT_TRUE(catalog_url_for_root(built_in_price_service_root()).has_value());
}

TEST(PricingCache, NoFileCreatesTableAndReportsNothing) {
  PricingState state(settings());
  // Loading opens the database in create mode, so the file exists before anything is stored.
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  auto snap = state.snapshot();
  EXPECT_FALSE(snap.catalog);
  EXPECT_EQ(serialize_pricing_status(snap.status).dump(),
            R"({"version":null,"updatedAt":null,"lastCheckedAt":null,"nextCheckAt":null,"stale":true,"error":null,"usdCny":null,"fxAsOf":null})");
}

TEST(PricingCache, RootFailureSkipsTheFile) {
  PricingState state(settings("http://prices.example"));
  // With a refused root the constructor never opens the database.
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  EXPECT_EQ(state.snapshot().status.error, "价格服务必须使用官方 HTTPS 根地址");
}

TEST(PricingCache, LoadRules) {
  // usable and error are separate expectations, since a row of another origin yields neither a
  // catalogue nor a message.
  struct Case { const char* name; std::string body; bool usable; const char* error; };
  std::string etag160(160, 'e');
  DiskCache bad_schema = disk(kNow);
  // The cache still parses as JSON; catalogue validation is what refuses it.
  bad_schema.published.catalog.schema_version = 2;
  const std::vector<Case> cases = {
      {"good", write_disk_cache(disk(kNow - 10)), true, nullptr},
      {"other origin", write_disk_cache(disk(kNow, "\"v\"", "https://other/api/pricing/v1/catalog")), false, nullptr},
      {"checkedAt 0", write_disk_cache(disk(0)), false, kUnreadableNotice},
      {"checkedAt -5", write_disk_cache(disk(-5)), false, kUnreadableNotice},
      {"301 s ahead", write_disk_cache(disk(kNow + 301)), false, kUnreadableNotice},
      {"300 s ahead", write_disk_cache(disk(kNow + 300)), true, nullptr},
      {"etag 160", write_disk_cache(disk(kNow, etag160)), true, nullptr},
      {"etag 161", write_disk_cache(disk(kNow, etag160 + "e")), false, kUnreadableNotice},
      {"etag with LF", write_disk_cache(disk(kNow, "a\nb")), false, kUnreadableNotice},
      {"empty etag", write_disk_cache(disk(kNow, "")), true, nullptr},
      {"invalid catalogue", write_disk_cache(bad_schema), false, kUnreadableNotice},
      {"not json", "{", false, kUnreadableNotice},
  };
  for (const Case& c : cases) {
    put_raw_cache_body(db_path(), c.body);
    PricingCacheState loaded = load_pricing_cache(db_path(), kUrl, kNow);
    EXPECT_EQ(loaded.disk.has_value(), c.usable) << c.name;
    EXPECT_EQ(loaded.last_error.value_or(""), c.error ? c.error : "") << c.name;
  }
}

TEST(PricingCache, SizeLimitIsCheckedBeforeReading) {
  std::string body = write_disk_cache(disk(kNow));
  // Trailing spaces are legal JSON whitespace, so the body stays valid and its length alone
  // decides. It lands exactly on the limit, and one more space goes over it.
  body.append(2101248 - body.size(), ' ');
  put_raw_cache_body(db_path(), body);
  EXPECT_TRUE(load_pricing_cache(db_path(), kUrl, kNow).disk.has_value());
  put_raw_cache_body(db_path(), body + " ");
  EXPECT_EQ(load_pricing_cache(db_path(), kUrl, kNow).last_error, kUnreadableNotice);
}

TEST(PricingCache, StoreWaitsForAnotherConnectionsWriteLock) {
  ASSERT_TRUE(store_pricing_cache(db_path(), disk(kNow - 1)).has_value());
  // One second is well inside the five-second busy timeout, so the store is expected to wait for
  // the lock and then succeed.
  quillmoth::testing::WriteLockHolder holder(db_path(), std::chrono::seconds(1));
  auto stored = store_pricing_cache(db_path(), disk(kNow));
  holder.wait();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(load_pricing_cache(db_path(), kUrl, kNow).disk->checked_at, kNow);
}

TEST(PricingCache, StoreThenLoadRoundTrips) {
  ASSERT_TRUE(store_pricing_cache(db_path(), disk(kNow - 1)).has_value());
  // The second store must replace the first row; the time checked below shows which one was kept.
  ASSERT_TRUE(store_pricing_cache(db_path(), disk(kNow)).has_value());
  PricingState state(settings());
  auto snap = state.snapshot();
  ASSERT_TRUE(snap.catalog);
  EXPECT_EQ(*snap.catalog, sample_catalogue());
  // The next check is the last one plus the catalogue's 3600 seconds, hence 15:06:40 and 16:06:40.
  EXPECT_EQ(serialize_pricing_status(snap.status).dump(),
            R"({"version":3,"updatedAt":"2025-05-01T00:00:00Z","lastCheckedAt":"2025-06-15T15:06:40+00:00",)"
            R"("nextCheckAt":"2025-06-15T16:06:40+00:00","stale":false,"error":null,"usdCny":7.2,"fxAsOf":"2025-04-30"})");
}

TEST(PricingStatusRules, BackOffAndStaleness) {
  PricingCacheState c;
  for (int i = 0; i < 3; ++i) record_pricing_failure(c, "价格服务连接失败", kNow);
  // Three failures in a row double the wait from 60 to 120 to 240 seconds.
  EXPECT_EQ(c.next_attempt_at, kNow + 240);
  EXPECT_EQ(c.last_error, "价格服务连接失败；尚无可用价格缓存");
  PricingStatus st = pricing_status_of(c, kNow);
  EXPECT_EQ(st.next_check_at, format_utc_seconds_plus_offset(kNow + 240));
  EXPECT_TRUE(st.stale);

  c.disk = disk(kNow - 3600);  // due exactly now
  // This is the fourth failure on the same state, so the wait is 480 seconds, and being later than
  // the due time it sets the next check. The message suffix changes because a catalogue is now
  // held.
  record_pricing_failure(c, "价格接口返回异常", kNow);
  EXPECT_EQ(c.last_error, "价格接口返回异常；继续使用本地缓存");
  st = pricing_status_of(c, kNow);
  EXPECT_TRUE(st.stale);
  EXPECT_EQ(st.next_check_at, format_utc_seconds_plus_offset(kNow + 480));

  PricingCacheState capped;
  // The seventh step would be 3840 seconds and is held at 3600. Nine failures show that the wait
  // stays there while the count stops at 8.
  const int64_t delays[] = {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
  for (int64_t d : delays) {
    record_pricing_failure(capped, "x", kNow);
    EXPECT_EQ(capped.next_attempt_at, kNow + d);
  }
  EXPECT_EQ(capped.failure_count, 8u);

  PricingCacheState fresh;
  fresh.disk = disk(kNow - 10);
  st = pricing_status_of(fresh, kNow);
  EXPECT_FALSE(st.stale);
  EXPECT_EQ(st.next_check_at, format_utc_seconds_plus_offset(kNow - 10 + 3600));  // due beats no back-off
}

}  // namespace
}  // namespace quillmoth::pricing
