// The agents' live prompt files and the presets: activation writes a preset into the
// app's file, deactivation empties it, sync takes a hand-written file in, and the live
// status reports whether the file still holds what was last written or accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"
#include "store/sqlite.h"
#include "workbench/prompts/prompt_presets.h"

namespace quillmoth::workbench::prompts {

// The app's "prompt_state" columns that the live operations read; none of them without a row.
struct LiveState {
  std::optional<std::string> active_id;
  std::optional<std::string> live_hash;
};
Result<LiveState> read_live_state(sqlite::Db& db, std::string_view app);

// The text a preset's content is written as: one LF appended unless it is empty or
// already ends in LF.
std::string live_text(std::string_view content);

struct PromptLiveStatus {
  std::string app;
  std::string file_path;
  bool exists = false;
  bool drifted = false;
  std::optional<std::string> active_id;
};

// {app, filePath, exists, drifted, activeId}.
nlohmann::ordered_json prompt_live_status_json(const PromptLiveStatus& status);

// Makes the preset the app's live prompt: first import, take-over of hand edits into the
// preset being replaced, then the live text written through the safe write (scope
// "prompt") and only then the enabled flags and the live state. A live file that exists
// but cannot be read is refused before anything is written. Gives the preset as stored.
Result<Prompt> apply_prompt_to_live_file(sqlite::Db& db, std::string_view id, const PromptContext& context);

// Turns the app's live prompt off: a file the workbench has not taken in yet becomes a
// preset first, hand edits go into the active preset, then an existing file is emptied
// through the safe write and every preset of the app is disabled.
Status deactivate_live_prompt(sqlite::Db& db, std::string_view app, const PromptContext& context);

// Takes the live file in: hand edits into the active preset, or, with nothing active, a
// non-blank file becomes the enabled preset "从本机文件同步". The file is not written.
// Gives the app's presets in list order.
Result<std::vector<Prompt>> sync_live_prompt_rows(sqlite::Db& db, std::string_view app, const PromptContext& context);

// Runs the first import, then reports the live file and whether it drifted from the hash
// last written or accepted.
Result<PromptLiveStatus> prompt_live_status_of(sqlite::Db& db, std::string_view app, const PromptContext& context);

}  // namespace quillmoth::workbench::prompts
