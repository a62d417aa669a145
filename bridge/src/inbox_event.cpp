#include "inbox_event.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "folders.h"
#include "text.h"

namespace quillmoth::bridge {
namespace {

constexpr std::array<const char*, 31> kCopiedKeys = {
    "hook_event_name", "hookEventName", "status", "reason", "terminationReason", "invocationNum",
    "executionNum", "fullyIdle", "continuationActive", "session_id", "sessionId", "thread_id",
    "thread-id", "threadId", "conversation_id", "conversationId", "generation_id", "generationId",
    "task_id", "taskId", "cwd", "workspace_path", "workspacePath", "workspace", "workspace_roots",
    "workspacePaths", "workspaceRoot", "timestamp", "project_name", "projectName", "project"};

const std::string* string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get_ptr<const std::string*>();
  return nullptr;
}

const std::string* first_string(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const std::string* s = string_member(obj, key)) return s;
  }
  return nullptr;
}

// A stop that reports an error and says nothing about its status counts as failed. The
// hook name here prefers "hookEventName" even when it is not a string.
bool is_stop_with_error(const Json& payload) {
  const char* hook_key = payload.contains("hookEventName") ? "hookEventName" : "hook_event_name";
  const std::string* hook = string_member(payload, hook_key);
  if (!hook || hook->size() != 4 || ascii_lower(*hook) != "stop") return false;
  const std::string* error = string_member(payload, "error");
  if (!error || trim_white_space(*error).empty()) return false;
  return !payload.contains("status");
}

std::string system_error_text(int err) { return std::strerror(err); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Json build_inbox_event(const Json& payload, std::string_view source,
                       const std::optional<std::string>& event_type,
                       const std::optional<std::string>& title, const Clock& clock) {
  Json event = Json::object();
  for (const char* key : kCopiedKeys) {
    if (auto it = payload.find(key); it != payload.end()) event[key] = *it;
  }
  if (is_stop_with_error(payload)) event["status"] = "error";
  if (title) event["title"] = *title;
  event["source"] = std::string(source);
  if (event_type) event["type"] = *event_type;
  event["schemaVersion"] = 1;
  auto id = build_hook_event_id(event);
  event["eventId"] = id ? std::move(*id) : make_unique_id("evt", clock);
  event["occurredAt"] = now_rfc3339_ms(clock);
  return event;
}

std::optional<std::string> build_hook_event_id(const Json& event) {
  const std::string* session = first_string(event, {"sessionId", "session_id", "conversation_id", "conversationId"});
  const std::string* hook = first_string(event, {"hookEventName", "hook_event_name"});
  const std::string* timestamp = string_member(event, "timestamp");
  if (!session || !hook || !timestamp) return std::nullopt;
  const std::string* type = string_member(event, "type");
  const std::string* source = string_member(event, "source");
  std::string id = "hook:";
  id += source ? *source : "unknown";
  for (const std::string* part : {session, hook}) {
    id += ':';
    id += *part;
  }
  id += ':';
  id += type ? *type : "lifecycle";
  id += ':';
  id += *timestamp;
  return id;
}

std::expected<std::string, std::string> serialise_inbox_event(const Json& event) {
  try {
    return event.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

int make_private_folders(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return ::chmod(dir.c_str(), 0700) == 0 ? 0 : errno;
  if (errno == EEXIST) return 0;  // whether it is a folder shows when it is opened
  if (errno != ENOENT) return errno;
  const std::size_t slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
  if (slash == std::string::npos || slash == 0) return ENOENT;
  if (const int err = make_private_folders(dir.substr(0, slash)); err != 0) return err;
  if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST ? 0 : errno;
  return ::chmod(dir.c_str(), 0700) == 0 ? 0 : errno;
}

namespace {

// Sixteen hex digits no other user can foresee, for the temporary name.
std::string unguessable_part() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Only before the kernel's generator is seeded (early boot). The name then is merely
    // unique; O_EXCL still keeps the open from following or reusing anything.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    bits = (static_cast<std::uint64_t>(ts.tv_nsec) << 20) ^ static_cast<std::uint64_t>(ts.tv_sec) ^
           (static_cast<std::uint64_t>(::getpid()) << 44);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = kHex[(bits >> (4 * i)) & 0xf];
  return out;
}

// The writer's lock, held on the temporary file from its creation to its rename: the
// application adopts a temporary file only when it can take this lock, so it never
// takes one from a live writer. The lock is on the open file description, so it ends
// with this process however it ends. False when, the lock taken, the name no longer
// holds this file, or another holds the lock: the application is adopting it. A file
// system without such locks leaves the file unlocked, and the application's age rule
// alone stands.
bool hold_writer_lock(int dir, const std::string& temp_name, int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return errno != EAGAIN && errno != EACCES;
  struct stat mine {}, named {};
  return ::fstat(fd, &mine) == 0 && ::fstatat(dir, temp_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

}  // namespace

std::expected<std::string, std::string> publish_inbox_event(const Json& event, const std::string& cache_dir,
                                                            const Clock& clock) {
  const std::string inbox = join_path(cache_dir, "inbox");
  if (const int err = make_private_folders(inbox); err != 0) return std::unexpected(system_error_text(err));
  // Every later step names files relative to this descriptor, so a folder swapped for a
  // link after the check cannot send the event elsewhere.
  const int dir = ::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(system_error_text(errno == ELOOP ? ENOTDIR : errno));
  struct stat dir_st {};
  if (::fstat(dir, &dir_st) != 0 || dir_st.st_uid != ::geteuid()) {
    ::close(dir);
    return std::unexpected(std::string("the inbox folder ") + inbox + " belongs to another user");
  }
  if ((dir_st.st_mode & 077) != 0) (void)::fchmod(dir, 0700);  // left open by an older version

  const std::uint64_t first_reading = clock.epoch_ms();
  const std::string stem = std::to_string(first_reading) + "-" + make_unique_id("f", clock);
  const std::string name = stem + ".json";
  const std::string final_path = join_path(inbox, name);

  auto bytes = serialise_inbox_event(event);
  if (!bytes) {
    ::close(dir);
    return std::unexpected(bytes.error());
  }

  // The temporary name has a part no one can guess, and the open never follows a link or
  // reuses a file that is already there: nothing planted at a name can redirect the
  // event's bytes. It keeps the final name's time in front and ends in ".json.tmp", which
  // is how the application recognises a writer's leftover (and adopts it if whole).
  // Owner-only: events carry prompt text and folder names.
  std::string temp_name;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp_name = stem + "." + unguessable_part() + ".json.tmp";
    fd = ::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
    if (fd >= 0 && !hold_writer_lock(dir, temp_name, fd)) {
      // Taken over before the lock (this run stalled between the two): start afresh.
      ::close(fd);
      ::unlinkat(dir, temp_name.c_str(), 0);
      fd = -1;
      errno = EAGAIN;
    }
  }
  if (fd < 0) {
    const int err = errno;
    ::close(dir);
    return std::unexpected(system_error_text(err));
  }

  // What a machine crash may take, and why no fsync: an agent waits for every hook, and
  // flushing the file and the folder made each run wait for the disk (about 10 ms of a
  // 12 ms run). The application takes the event into its store within milliseconds of
  // the rename when it runs, and that store is what keeps it; the inbox file only bridges
  // that gap. So the data's write-back is started (not waited for) before the rename,
  // and the rename reaches the disk with the file system's next commit (ext4: within
  // 5 s). After a crash the event is then whole under its final name, or still under
  // its temporary name (adopted at the next start), or absent, lost with the last
  // seconds before the crash; a file system that gives a name before its data leaves an
  // empty file, which the application sets aside. It is never a torn event.
  // Kills of the bridge or the agent take nothing back: the bytes are in the page cache
  // from the write on, and the final name exists only once they are all there.
  int err = 0;
  if (!write_all(fd, *bytes)) err = errno;
  if (err == 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (err == 0 && ::renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) err = errno;
  ::close(fd);
  if (err != 0) ::unlinkat(dir, temp_name.c_str(), 0);  // leave nothing half-written behind
  ::close(dir);
  if (err != 0) return std::unexpected(system_error_text(err));
  return final_path;
}

}  // namespace quillmoth::bridge
