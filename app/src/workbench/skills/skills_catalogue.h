// The skills catalogue: the skill folders the agents already hold in their own folders,
// plugin caches and extension folders, and the copy of one of them into another
// agent's skill folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/util/json_types.h"
#include "base/util/result.h"

namespace quillmoth::workbench::skills {

struct SkillEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string source;
  std::string path;
};

// Every skill folder below the eleven scan roots of `home` (none without a home),
// de-duplicated by the resolved "SKILL.md", sorted by lower-cased name, source, path.
std::vector<SkillEntry> list_skills(const std::optional<std::filesystem::path>& home);

// Copies the listed skill at `source_path` into the install folder of `target`, never
// over an existing entry; gives the installed folder's path text, or the message.
Result<std::string> install_skill(const std::optional<std::filesystem::path>& home, const std::string& source_path,
                                  const std::string& target);

OrderedJson skill_entry_json(const SkillEntry& e);
// {"targetPath"}: the reply of install_skill.
OrderedJson skill_install_result_json(const std::string& target_path);

}  // namespace quillmoth::workbench::skills
