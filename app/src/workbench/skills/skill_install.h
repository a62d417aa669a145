// Changing the shared skills repository and the agents' skill folders: importing a
// chosen folder into the repository, switching a managed skill on or off for one agent,
// and uninstalling it everywhere. The registry rows are a record kept beside the folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/util/json_types.h"
#include "base/util/result.h"
#include "store/sqlite.h"
#include "workbench/skills/skill_links.h"
#include "workbench/skills/skills_repository.h"

namespace quillmoth::workbench::skills {

// What one command works on; `home` may be missing.
struct SkillPlaces {
  std::optional<std::filesystem::path> home;
  std::filesystem::path repo;  // "skills-repo" in the application folder
  std::int64_t now_ms = 0;
  LinkMaker make_link = make_directory_link;
};

struct SkillToggleResult {
  std::string slug;
  std::string app;
  bool enabled = false;
  std::string sync_mode;
  std::string target_path;
};

// Copies the skill's primary folder to its repository folder unless one is there, and
// records the row; gives the repository folder or the message.
Result<std::filesystem::path> adopt_skill_into_repo(sqlite::Db& db, const ManagedSkill& skill,
                                                    const std::filesystem::path& repo, std::int64_t now_ms);

// Copies the skill folder `source_dir` into the repository under its slug.
Result<ManagedSkill> import_skill_from_dir(sqlite::Db& db, const SkillPlaces& places, const std::string& source_dir);

// Makes the managed skill `slug` present (a link, else a copy) or absent for `app`. A real
// folder is removed only when its files are in the repository; a differing one is first
// kept there under a free name.
Result<SkillToggleResult> toggle_skill_app(sqlite::Db& db, const SkillPlaces& places, const std::string& slug,
                                           const std::string& app, bool enabled);

// Removes the managed skill `slug` from every agent folder and from the repository, with
// the same care for real folders as the switch; the first removal that failed is reported
// after the others were tried.
Status uninstall_skill(sqlite::Db& db, const SkillPlaces& places, const std::string& slug);

OrderedJson skill_toggle_result_json(const SkillToggleResult& r);

}  // namespace quillmoth::workbench::skills
