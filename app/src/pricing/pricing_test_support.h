// Test helpers of the pricing tests: a small valid catalogue and raw cache-row access.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "pricing/catalog.h"

namespace quillmoth::pricing::testing {

inline Published sample_catalogue(uint64_t version = 3, double input_price = 2) {
  Published p;
  p.version = version;
  p.updated_at = "2025-05-01T00:00:00Z";
  Model m{"gpt-x", "OpenAI", "GPT X", "https://example.com/prices",
          {{"codex", "gpt-x"}},
          {{std::nullopt, {{0, input_price, 0.5, 8}}}}};
  p.catalog = Catalog{1, 3600, 7.2, "2025-04-30", {m}};
  return p;
}

// Replaces row 1 of catalog_cache with `body` as it is.
inline void put_raw_cache_body(const std::filesystem::path& db_path, const std::string& body) {
  std::filesystem::create_directories(db_path.parent_path());
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS catalog_cache(id INTEGER PRIMARY KEY CHECK(id=1), body TEXT NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO catalog_cache(id,body) VALUES(1,?1)", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace quillmoth::pricing::testing
