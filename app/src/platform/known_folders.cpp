#include "platform/known_folders.h"

#include <atomic>
#include <mutex>

namespace quillmoth::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<const KnownFolders> g_override;

}  // namespace

const KnownFolders& known_folders() {
  static const std::shared_ptr<const KnownFolders> system = make_system_known_folders();
  std::lock_guard lock(g_mutex);
  // The override lives until replaced; tests replace it only between cases.
  return g_override ? *g_override : *system;
}

void set_known_folders(std::shared_ptr<const KnownFolders> folders) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(folders);
}

}  // namespace quillmoth::platform
