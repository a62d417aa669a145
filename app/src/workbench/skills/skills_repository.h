// The shared skills repository ("skills-repo" in the application folder) and the
// managed skills: the slug that names a skill, the "SKILL.md" front matter, the walk
// that finds skill folders, and the scan that merges the repository and the agents'
// skill folders into one record per slug.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/json_types.h"

namespace quillmoth::workbench::skills {

inline constexpr const char* kNoDescription = "未提供说明";

// The six app identifiers of a managed skill, in byte order (the JSON order).
inline constexpr const char* kManagedApps[] = {"claude-code", "codex", "cursor", "gemini-cli", "grok-cli", "shared"};

// "skills-repo" inside the application folder.
std::filesystem::path skills_repository_dir(const std::filesystem::path& app_dir);

// Full Unicode lower-casing (final sigma included) of UTF-8 text.
std::string unicode_lower(std::string_view text);

// Trimmed, lower-cased, every character other than ASCII letters, digits, "-" and "_"
// replaced by one "-", then "-" trimmed at both ends. May be empty; never holds "." or "/".
std::string slugify_skill_name(std::string_view name);

struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// The "name:" and "description:" of a front matter that opens with a "---" line.
FrontMatter read_skill_front_matter(std::string_view text);

// Name and description of the skill folder `dir` named `folder_name`: the front-matter
// values when present and not empty, else the folder name and kNoDescription.
FrontMatter skill_identity(const std::filesystem::path& dir, const std::string& folder_name);

struct ScannedSkillFolder {
  std::string slug;
  std::string name;
  std::string description;
  std::filesystem::path path;
  bool is_link = false;
};

// The skill folders one to five levels below `root`, in the order the walk meets them;
// never enters a skill folder or a link that is not itself a skill folder.
std::vector<ScannedSkillFolder> scan_skill_folders(const std::filesystem::path& root);

struct SkillLocation {
  std::string app;
  std::string path;
  std::string sync_mode;
};

struct ManagedSkill {
  std::string slug;
  std::string name;
  std::string description;
  bool in_repo = false;
  std::optional<std::string> repo_path;
  std::string primary_path;
  std::map<std::string, bool> enabled_apps;
  std::map<std::string, std::string> app_sync_modes;
  std::vector<SkillLocation> locations;
};

// A record with the six apps switched off.
ManagedSkill new_managed_skill(std::string slug, std::string name, std::string description, std::string primary);

// The eight agent skill folders of the managed scan: app identifier and folder below home.
struct AgentSkillFolder {
  const char* app;
  const char* relative;
};
extern const AgentSkillFolder kAgentSkillFolders[8];

// The repository and the eight agent folders merged by slug, sorted stably by the
// lower-cased name. Never fails and changes nothing.
std::vector<ManagedSkill> scan_managed_skills(const std::filesystem::path& home, const std::filesystem::path& repo);

OrderedJson managed_skill_json(const ManagedSkill& s);
// The enabled apps as a compact JSON object in byte order.
std::string enabled_apps_text(const ManagedSkill& s);

}  // namespace quillmoth::workbench::skills
