#include "inbox_event.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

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

std::expected<std::string, std::string> publish_inbox_event(const Json& event, const std::string& cache_dir,
                                                            const Clock& clock) {
  const std::string inbox = join_path(cache_dir, "inbox");
  std::error_code ec;
  std::filesystem::create_directories(inbox, ec);
  if (ec) return std::unexpected(ec.message());

  const std::uint64_t first_reading = clock.epoch_ms();
  const std::string name = std::to_string(first_reading) + "-" + make_unique_id("f", clock) + ".json";
  const std::string final_path = join_path(inbox, name);
  const std::string temp_path = final_path + ".tmp";

  auto bytes = serialise_inbox_event(event);
  if (!bytes) return std::unexpected(bytes.error());

  // Owner-only: events carry prompt text and folder names.
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  // Agents end their hook processes with SIGKILL as soon as they exit themselves, a
  // millisecond or two after starting the last hook. So the event gets its final name
  // first, and only then is it flushed to disk: a kill during the flush leaves a whole
  // event under its final name, and one before the rename at most a temporary file,
  // which the application adopts or sets aside.
  int err = 0;
  if (!write_all(fd, *bytes)) err = errno;
  if (err == 0 && ::rename(temp_path.c_str(), final_path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    ::unlink(temp_path.c_str());  // leave nothing half-written behind
    return std::unexpected(system_error_text(err));
  }
  // The reader sees the event from the rename on; a failing flush cannot take it back,
  // so it is not reported.
  (void)::fsync(fd);
  ::close(fd);
  if (const int dir = ::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return final_path;
}

}  // namespace quillmoth::bridge
