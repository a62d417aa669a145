/*
 * Hands out the process-wide launcher: the system's, made once on the first request, unless an
 * override is set.
 */
#include "platform/process.h"

#include <mutex>

namespace quillmoth::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<ProcessLauncher> g_override;

}  // namespace

ProcessLauncher& process_launcher() {
  static const std::shared_ptr<ProcessLauncher> system = make_system_process_launcher();
  std::lock_guard lock(g_mutex);
  return g_override ? *g_override : *system;
}

// A null launcher removes the override, so later calls get the system one again.
void set_process_launcher(std::shared_ptr<ProcessLauncher> launcher) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(launcher);
}

}  // namespace quillmoth::platform
