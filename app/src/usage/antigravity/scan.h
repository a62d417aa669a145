// The Antigravity usage pass: every conversation database of the agent read for its
// settled requests, turned into exact usage records, and the collection status of a pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/known_folders.h"
#include "store/task_store.h"
#include "base/util/result.h"

namespace quillmoth {

struct AntigravityScanSummary {
  uint64_t databases = 0;
  uint64_t legacy_sessions = 0;
  uint64_t failed_sources = 0;
  uint64_t changes = 0;
  uint64_t records = 0;
  uint64_t incomplete = 0;
  uint64_t in_progress = 0;
};

struct AntigravityCacheEntry {
  std::string fingerprint;
  uint64_t records = 0, incomplete = 0, in_progress = 0;
};
// What one collector keeps between passes: each database's last reading, and the skipped
// steps already logged, so each is logged once for as long as the collector runs.
struct AntigravityScanCache {
  std::map<std::filesystem::path, AntigravityCacheEntry> entries;
  std::set<std::string> logged_skips;
};

// "{size}:{mtime ns};" for the database and then its "-wal" file ("none;" for a missing
// one); fails when the database is missing or a time lies before 1970.
Result<std::string> antigravity_db_fingerprint(const std::filesystem::path& db);

// One pass over the folders: every ".db" read (or taken from the cache when unchanged)
// and its records written, the databases in groups with one commit each
// (write_usage_files), each database's records whole or not at all; every failure
// counted, never returned.
AntigravityScanSummary scan_antigravity_conversation(TaskStore& store, const std::vector<std::filesystem::path>& folders,
                                                     AntigravityScanCache& cache);

// USERPROFILE, else HOME, joined with ".gemini/antigravity/conversations"; empty without.
std::vector<std::filesystem::path> antigravity_conversations_dir(const platform::KnownFolders& folders);

// The state word and message of a pass.
std::pair<std::string, std::string> antigravity_status_text(const AntigravityScanSummary& summary);

}  // namespace quillmoth
