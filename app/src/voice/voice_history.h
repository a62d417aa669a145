// The voice history: "voice.sqlite" in the cache directory, one row per finished voice
// session (when the user keeps history), listed and searched by the settings page.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"
#include "ipc/event_sink.h"
#include "store/sqlite.h"

namespace quillmoth::voice {

struct VoiceHistoryEntry {
  std::string id;          // "vh-" + UUID v4; set by the store
  std::string created_at;  // RFC 3339 UTC with milliseconds; set by the store
  std::uint64_t duration_ms = 0;
  std::string pipeline_mode = "managed";
  std::optional<std::string> asr_model;
  std::optional<std::string> polish_model;
  std::optional<std::string> raw_text;
  std::string final_text;
  std::optional<std::string> target_app;
  std::string status;  // "previewed", "injected", "copiedFallback", "failed"
  std::optional<std::string> error_message;
  std::optional<std::uint64_t> asr_ms;
  std::optional<std::uint64_t> polish_ms;
  bool operator==(const VoiceHistoryEntry&) const = default;
};

// All 13 keys in column order, null for absent values.
nlohmann::ordered_json write_history_entry(const VoiceHistoryEntry& entry);
nlohmann::ordered_json write_history_entries(const std::vector<VoiceHistoryEntry>& entries);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Where the history goes when its file went away while open and its folder is no longer
// the user's sound folder (another user made one at the same name), and who is told.
struct HistoryRelink {
  // The application folder; empty: the history's own folder is the only place, held to
  // the application folder's rule.
  std::filesystem::path fallback_dir;
  // Told (outside the store's lock) the sentence for the user and why the folder was
  // refused, once the history is in the fallback folder.
  using Tell = std::function<void(const std::string& notice, const std::string& refused)>;
  Tell tell;
};

// The open store behind its lock, or an absent one (opening failed): then inserts do
// nothing, lists are empty and delete and clear succeed without effect.
class VoiceHistoryStore {
 public:
  // Opens "voice.sqlite" in `cache_dir` (creating folders and the schema) and prunes it
  // by `retention_days` (0 empties it). A file there that is a link, another user's or
  // open to others' writes is not opened. A failure is logged ("failed to open
  // voice.sqlite") and leaves the store absent.
  static VoiceHistoryStore open(const std::filesystem::path& cache_dir, std::uint32_t retention_days,
                                EventSink* events, WallClock clock = {}, HistoryRelink relink = {});
  VoiceHistoryStore() = default;
  VoiceHistoryStore(VoiceHistoryStore&&) noexcept;
  // A history whose file went while open is brought back to its path at the end too, so
  // that the next start finds it.
  ~VoiceHistoryStore();

  bool is_open() const;
  // Takes over the database, the events, the clock and the relink of `opened`, a store opened after
  // this one was handed out (off the main thread: a first start's creation of the file is
  // synced writes), and tells the pages, whose listing of this one was empty.
  void adopt(VoiceHistoryStore&& opened);

  // Adds a row with a fresh id and the current time; "voice-history-updated" on success;
  // a failure is logged ("failed to save voice history"), never reported.
  void insert(VoiceHistoryEntry entry);
  // Newest first; limit absent 50, at least 1, at most 200; a query (trimmed, not blank)
  // matches final_text, raw_text or target_app with LIKE, its "%" and "_" as wildcards.
  Result<std::vector<VoiceHistoryEntry>> list(std::optional<std::uint64_t> limit, const std::optional<std::string>& query);
  // Each emits "voice-history-updated" on success, also when nothing matched.
  Status remove(const std::string& id);
  Status clear();

 private:
  // The history's file removed, moved away or replaced while open (the cache folder
  // deleted): a history is opened at the path again, with what the open one holds, when
  // the folder there passes the cache-directory rule and the file there
  // cache_file_refusal (relink_place); else in the relink's fallback folder, and then
  // the notice and the refusal to tell are given. Under the lock.
  struct Told {
    std::string notice;
    std::string refused;
  };
  std::optional<Told> follow_gone_file();
  // follow_gone_file under the lock, then the telling outside it.
  void follow_and_tell();

  mutable std::mutex mutex_;
  std::optional<sqlite::Db> db_;
  EventSink* events_ = nullptr;
  WallClock clock_;
  HistoryRelink relink_;
};

}  // namespace quillmoth::voice
