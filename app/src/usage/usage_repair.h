// The usage-history repair of "--tallyfix" and the tallyfix program: every Codex rollout
// read again from its start, the anonymous-record repair, then the Antigravity pass.
#pragma once

#include <filesystem>
#include <ostream>
#include <vector>

#include "base/util/result.h"

namespace quillmoth {
namespace platform {
class KnownFolders;
}

// Sets the process up for the repair's many writes, for the rest of its life (the repair
// runs in a process of its own that ends with it):
// - the allocator keeps up to 64 MB freed at the top of a heap for the next allocations
//   rather than hand it back to the system at once. SQLite takes and frees a scratch area
//   of several pages for every page split, and given back each time, every split would
//   fault its pages in anew;
// - SQLite keeps no count of the memory it holds (nothing here reads it), which took a
//   process-wide lock for every one of its allocations;
// - SQLite's page cache takes its pages from one region set aside for the repair's
//   cache (asked to be backed by large pages where the system offers them) instead of
//   one allocation each, every one of them touching fresh memory as the store grows.
//   These two take effect only before the process first uses SQLite, as the repair's
//   programs call it.
void prepare_process_for_repair();

// Appends every rollout file under `folder`, at any depth, without an age limit.
void walk_rollout_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

// Runs the whole repair over the settings, cache directory and Codex home of `folders`
// (the files read ahead on a few threads, stored on the calling one in the order of
// their sessions), progress on `out` and per-file failures on `err`, both in path order;
// calls prepare_process_for_repair() first. The files are written in groups
// (UsageFilesWriter), each file into its group's open transaction as it comes, each group
// with one commit; a file's progress line follows once its group is stored and the files
// before it in path order have theirs. Fails with the
// settings', cache directory's or store's text, the anonymous-record repair's or the
// Antigravity pass's error, or "{n} 个日志未完成核对，可安全重试" when files failed.
Status run_tallyfix_repair(const platform::KnownFolders& folders, std::ostream& out, std::ostream& err);

// The tallyfix entry: "--antigravity-only" (exact, anywhere after the program path) runs
// only the Antigravity pass. Gives the exit status; a failure's text goes to `err`.
int tallyfix_main(const platform::KnownFolders& folders, int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace quillmoth
