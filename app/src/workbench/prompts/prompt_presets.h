// Prompt presets: named prompt texts kept per agent app in the workbench store, the
// reading of each app's live prompt file, its one-time first import and the take-over of
// edits the user made in that file by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/json_document.h"
#include "base/util/result.h"
#include "workbench/agent_home.h"
#include "store/sqlite.h"
#include "workbench/safe_fs.h"

namespace quillmoth::workbench::prompts {

inline constexpr std::string_view kPresetMissing = "提示词预设不存在或已被删除。";
// A live prompt file is text a person writes, and all of it goes into the store: a
// larger one is refused unread.
inline constexpr std::uintmax_t kMaxLivePromptBytes = std::uintmax_t{1} << 20;

// True for exactly "codex", "claude-code" or "gemini-cli".
bool is_prompt_app(std::string_view app);

// "工具 {app} 暂不支持提示词管理。"
std::string unsupported_app_text(std::string_view app);

// Where the live prompt files lie: the user's home folder and the Codex home.
using PromptHome = AgentHome;

// The app's live prompt file: AGENTS.md in the Codex home, .claude/CLAUDE.md or
// .gemini/GEMINI.md in the home folder; another app fails with
// "工具 {} 暂不支持提示词文件同步。". Only forms the path.
Result<std::filesystem::path> live_prompt_path(const PromptHome& where, std::string_view app);

// What one command works with: the places, the backups folder and the command's "now".
using PromptContext = WorkbenchScope;

struct Prompt {
  std::string id;
  std::string app;
  std::string name;
  std::string content;
  std::optional<std::string> description;
  bool enabled = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// {id, app, name, content, description, enabled, createdAt, updatedAt}.
nlohmann::ordered_json prompt_json(const Prompt& prompt);
nlohmann::ordered_json prompts_json(const std::vector<Prompt>& prompts);

struct PromptInput {
  std::optional<std::string> id;
  std::string app;
  std::string name;
  std::string content;
  std::optional<std::string> description;
  bool activate = false;
};

// Reads the "input" argument: app, name and content required texts; id, description
// (text or null) and activate (boolean) optional; other keys skipped. Fails with the JSON
// reader's text ("missing field `content`").
Result<PromptInput> read_prompt_input(const jsondoc::Value& value);
Result<PromptInput> read_prompt_input_json(const nlohmann::ordered_json& value);

// The live file's path and its text; no text when no regular file is there. A file that
// cannot be read or is not valid UTF-8 fails with "读取 {path} 失败：{reason}".
struct LiveFile {
  std::filesystem::path path;
  std::optional<std::string> text;
};
// Fails with "读取 <path> 失败：" and the reason (a file over kMaxLivePromptBytes: "文件大小为
// 100.0 MB，超过提示词文件的上限 1 MB；请缩减该文件后重试。").
Result<LiveFile> read_live_prompt_file(const PromptHome& where, std::string_view app);

// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);

// The preset with that id, or kPresetMissing.
Result<Prompt> load_prompt(sqlite::Db& db, std::string_view id);

// Runs the first import, then gives the app's presets, the enabled one first and the
// rest newest change first. An app outside the three fails with unsupported_app_text.
Result<std::vector<Prompt>> list_prompt_rows(sqlite::Db& db, std::string_view app, const PromptContext& context);

// Once per app: a non-blank live file becomes the enabled preset "本机已有提示词" and the
// app's live state; otherwise the app is only marked as looked at. Another app: nothing.
Status import_live_prompt_once(sqlite::Db& db, std::string_view app, const PromptContext& context);

// When the app has an active preset and its live file's hash differs from the one last
// written or accepted, copies the file's text into that preset and records the hash.
// Gives whether it did.
Result<bool> keep_live_prompt_edits(sqlite::Db& db, std::string_view app, const PromptContext& context);

// Saves a preset (new when the id is absent or blank): app, name, id and description
// trimmed, content kept exactly. With "activate", or when the preset is the enabled one,
// the live file is rewritten with it. Gives the preset as stored afterwards.
Result<Prompt> save_prompt(sqlite::Db& db, const PromptInput& input, const PromptContext& context);

// Deletes a preset that is not enabled; the live file and the live state stay.
Status delete_prompt(sqlite::Db& db, std::string_view id);

}  // namespace quillmoth::workbench::prompts
