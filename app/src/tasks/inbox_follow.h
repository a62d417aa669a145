// The inbox the bridge writes into after the cache directory was changed while the
// application runs: the bridge takes the folder the settings name at every call, while the
// application keeps the folder it started with (its store, logs and caches) until it is
// started again. The inbox thread reads that folder's inbox as well from the moment the
// settings name it, and one named earlier in the run until it holds no more events.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmoth {
namespace platform {
class KnownFolders;
}

// The inbox folder that the bridge writes into for the "cacheDirectory" setting
// `setting`: the named folder's "inbox" (every link on the way resolved, as the bridge
// takes it) when the folder rule trusts that folder, or "inbox" below it as written when
// it is still to be made (the bridge makes it at its next call; the watch judges it once
// it is there). None when the setting names the application folder or nothing usable: the
// bridge then writes into the application folder's inbox, which is read from the start.
// Makes nothing.
std::optional<std::filesystem::path> named_inbox_folder(const platform::KnownFolders& folders,
                                                        const std::optional<std::string>& setting);

// How long a followed inbox that the settings no longer name stays read after it is
// drained: a bridge started just before the change may still write into it.
inline constexpr std::chrono::seconds kUnnamedInboxGrace{10};

// The inbox folders read besides the ones of the start, in the order they were first
// named. Changed by the inbox thread; read from any thread (the watcher's notices, drains).
class FollowedInboxes {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FollowedInboxes(Clock::duration grace = kUnnamedInboxGrace) : grace_(grace) {}

  std::vector<std::filesystem::path> list() const;
  // `named` (none: no followed folder) is the one the settings name at `now`: followed
  // when it is not yet (true then), and named again when it was followed before.
  bool name(const std::optional<std::filesystem::path>& named, Clock::time_point now);
  // The followed folders that the settings have not named for the grace time by `now`.
  std::vector<std::filesystem::path> unnamed_past_grace(Clock::time_point now) const;
  void remove(const std::filesystem::path& inbox);

 private:
  struct Followed {
    std::filesystem::path inbox;
    std::optional<Clock::time_point> unnamed_since;
  };
  const Clock::duration grace_;
  mutable std::mutex mutex_;
  std::vector<Followed> folders_;
};

}  // namespace quillmoth
