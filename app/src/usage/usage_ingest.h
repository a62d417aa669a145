// One ingest of usage log files, for the collector: which files need reading (by the
// cursors and stamps on the shelf, taken off it for the ingest and put back after),
// their parsing (ahead, on a few threads, for the files read from their start) and their
// writing in groups of one transaction each, under the store lock, that give way as soon
// as another user waits for the store. The order and the rules are the ones of
// UsageCollector::ingest_usage_log_files.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usage/usage_collector.h"
#include "usage/usage_file_shelf.h"

namespace quillmoth {

struct UsageIngestOutcome {
  std::vector<bool> ok;  // per path: needed nothing or stored in full
  // Whether the files were parsed ahead on threads (a long ingest, whose passing memory
  // is worth giving back once the caller's lists are gone too).
  bool parsed_ahead = false;
};

// `cursors_mutex` guards `files`; `known`: empty, or per path the stamp a look at it just
// found (none: not looked at).
UsageIngestOutcome run_usage_ingest(const UsageCollectorContext& ctx, std::mutex& cursors_mutex, UsageFileShelf& files,
                                    const std::vector<std::string>& paths,
                                    const std::vector<std::optional<FileStamp>>& known);

}  // namespace quillmoth
