/*
 * Hands out the process-wide directory watcher factory, the system's own unless
 * set_directory_watchers has put another in its place, with a mutex guarding the choice.
 */
#include "platform/directory_watcher.h"

#include <mutex>

namespace quillmoth::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<DirectoryWatcherFactory> g_override;

}  // namespace

DirectoryWatcherFactory& directory_watchers() {
  static const std::shared_ptr<DirectoryWatcherFactory> system = make_system_directory_watchers();
  std::lock_guard lock(g_mutex);
  return g_override ? *g_override : *system;
}

void set_directory_watchers(std::shared_ptr<DirectoryWatcherFactory> factory) {
  std::lock_guard lock(g_mutex);
  // Null brings the system factory back.
  g_override = std::move(factory);
}

}  // namespace quillmoth::platform
