// The Codex desktop app's thread bindings: which chat thread a local Work conversation
// was bound to, read from the app's state database only when its data version moved.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tasks/task_codex_work.h"
#include "store/sqlite.h"
#include "base/util/result.h"

namespace quillmoth::monitors {

// The state database's file name in the Codex home and how long a connection is kept.
inline constexpr std::string_view kCodexGlobalStateDbName = ".codex-global-state.sqlite";
inline constexpr std::chrono::seconds kBindingsReopenAfter{30};
inline constexpr int kBindingsBusyTimeoutMs = 100;

class CodexThreadBindings {
 public:
  // Brings the map up to date from the database at `path`: no file (or not a regular
  // file) empties it; an open connection younger than 30 s is reused; nothing is read
  // while "PRAGMA data_version" stands still. True when the map changed. Any database
  // error closes the connection, empties the map and is given back.
  Result<bool> read(const std::filesystem::path& path, std::chrono::steady_clock::time_point now);

  // The thread id bound to a local conversation id, given with or without
  // "local-chatgpt:", compared exactly; none when unbound.
  std::optional<std::string> lookup(std::string_view key) const;

  // The bindings as the store's local-task reconciliation reads them.
  const CodexWorkLiveState& live_state() const { return state_; }
  std::size_t size() const { return state_.thread_bindings ? state_.thread_bindings->size() : 0; }
  // How many times the binding query ran (the data version moved or a reopen).
  std::uint64_t full_reads() const { return full_reads_; }

 private:
  bool clear();  // true when entries were dropped
  std::optional<sqlite::Db> db_;
  std::filesystem::path path_;
  std::chrono::steady_clock::time_point opened_at_{};
  bool immutable_ = false;  // db_ was opened immutable
  std::optional<std::int64_t> loaded_version_;
  CodexWorkLiveState state_{CodexWorkLiveState{std::map<std::string, std::string, std::less<>>{}}};
  std::uint64_t full_reads_ = 0;
};

}  // namespace quillmoth::monitors
