// From inbox files to the store: the event of one file, and applying events either one
// per transaction or many in one, each file still standing on its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

#include "tasks/inbox_drain.h"
#include "tasks/task_event.h"

namespace quillmoth {

// A file of the inbox with the event it holds, read and ready for the store.
struct InboxEvent {
  std::filesystem::path path;
  TaskEvent event;
};

// The event of one inbox file, ready for the store; none when there is nothing to apply:
// not "*.json", gone, unreadable or empty (left where it is), too large, no JSON or
// refused by the normaliser (set aside), or of a switched-off adapter (deleted).
std::optional<TaskEvent> read_inbox_event(const InboxContext& inbox, const std::filesystem::path& path);

// Applies one event in its own transaction and deals with its file as process_inbox_file
// tells (without its prune and broadcast); `written` tells whether a task was written.
InboxFileResult store_inbox_event(const InboxContext& inbox, const InboxEvent& file, bool& written);

// What one transaction of store_inbox_events did.
struct InboxStoreRun {
  std::size_t done = 0;     // files of the input dealt with, from its start
  std::size_t written = 0;  // tasks written
  // store_busy or disk_full: the store took none of the rest, which the caller defers
  // untried (this run deferred nothing itself).
  InboxFileResult result = InboxFileResult::handled;
};

// Applies `files` from their start in one transaction: until the store lock has been
// held for kInboxBatchLockTime, `max_written` tasks were written or the files run out.
// Each event has a savepoint of its own: one that the store refuses is rolled back alone,
// logged ("repository apply failed") and set aside ("repository error") while the others
// go on. A busy store or a full disk (at the start, at any event or at the commit) rolls
// the whole transaction back and gives store_busy or disk_full, with one log line as for
// a single file; another fault of the connection or a failed commit falls back to one
// transaction per file, so each file meets its own outcome. The applied files are deleted
// after the commit, with the store lock released. Without a store nothing is done and
// every file stays.
InboxStoreRun store_inbox_events(const InboxContext& inbox, std::span<const InboxEvent> files, std::size_t max_written);

// The retention pass with the retention days of the settings; its errors are ignored.
void prune_inbox_history(const InboxContext& inbox);

}  // namespace quillmoth
