/*
 * Gathers the folders in which a killed atomic write can leave temporary files, then sweeps them.
 * One function joins the three given paths with the hook, agent and autostart folders that can be
 * resolved; the other passes such a list to remove_stale_temp_files and adds up the counts.
 */
#include "app/write_leftovers.h"

#include <algorithm>

#include "adapters/hook_catalogue.h"
#include "base/util/private_write.h"
#include "base/task_source.h"
#include "workbench/agent_home.h"

namespace quillmoth {
namespace fs = std::filesystem;

std::vector<fs::path> app_written_folders(const platform::KnownFolders& folders, const fs::path& settings_dir,
                                          const fs::path& app_dir, const fs::path& cache_dir) {
  std::vector<fs::path> out = {settings_dir, app_dir, cache_dir};
  for (TaskSource source : kAdapterSources) {
    if (auto hooks = adapters::adapter_config_path(folders, source)) out.push_back(hooks->parent_path());
  }
  if (auto home = folders.profile()) {
    const workbench::AgentHome where = workbench::agent_home_of(*home, folders);
    for (const fs::path& dir : {where.home, where.codex_home, where.home / ".claude", where.home / ".gemini"}) {
      out.push_back(dir);
    }
  }
  if (auto config = folders.roaming_app_data()) out.push_back(*config / "autostart");
  // Normalising has to come before the sort: unique drops neighbours that compare equal, so a/./b
  // and a/b would otherwise both stay. It works on the text alone and needs no existing folder.
  for (fs::path& dir : out) dir = dir.lexically_normal();
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int remove_stale_temp_files_in(const std::vector<fs::path>& dirs, std::chrono::system_clock::time_point now) {
  int removed = 0;
  for (const fs::path& dir : dirs) removed += remove_stale_temp_files(dir, now);
  return removed;
}

}  // namespace quillmoth
