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
// kept there under a free name. Only skill folders (with a "SKILL.md") are taken over or
// removed: a folder of the skill's name without one is left alone, and switching on over
// it is refused ("目标位置已有同名文件夹，但它不是 Skill（缺少 SKILL.md），已保持原样：{}"); so
// is switching on over a real skill folder whose files are not all in the repository
// folder: another skill of the user's ("目标位置已有同名 Skill，但内容与它不同，已保持原样：{}").
Result<SkillToggleResult> toggle_skill_app(sqlite::Db& db, const SkillPlaces& places, const std::string& slug,
                                           const std::string& app, bool enabled);

// Removes the managed skill `slug` from every agent folder and from the repository: links,
// and real folders whose files are all in the skill's reference copy (its repository
// folder, else its first agent folder), which goes last. A real folder that differs is
// another skill under that name: it stays where it is and the reply names it ("已卸载
// Skill「{}」，但以下同名文件夹的内容与它不同，已保留未删：…"). The first removal that
// failed is the reply, after the others were tried. A skill outside the repository keeps
// its reference folder, its only copy: the rest goes, and the reply names the folder kept
// ("Skill「{}」不在 Skill 统一仓库中，以下文件夹是它唯一的副本，已保留未删：{}").
Status uninstall_skill(sqlite::Db& db, const SkillPlaces& places, const std::string& slug);

OrderedJson skill_toggle_result_json(const SkillToggleResult& r);

}  // namespace quillmoth::workbench::skills
