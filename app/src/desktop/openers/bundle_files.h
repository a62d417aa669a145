// Saving an exported workbench bundle and reading one to import, through the shell's
// native choosers: the page names no path, the user picks it, and the back end reads and
// writes the file. Both run on a worker thread and wait there for the user's answer; the
// chooser is shown on the main thread of `loop`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/result.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"

namespace quillmoth::openers {

inline constexpr std::size_t kMaxBundleFileBytes = 8u << 20;

// The name the save chooser suggests: `proposed` when it is a plain file name, else
// "quillmoth-workbench.json".
std::string bundle_save_name(std::string_view proposed);

// Where the save chooser starts: the Downloads folder when it exists, else the home folder
// (never the working directory the chooser would fall to).
std::optional<std::filesystem::path> bundle_start_folder(const std::optional<std::filesystem::path>& downloads,
                                                         const std::optional<std::filesystem::path>& home);

// Asks where to save (starting in `folder` when given) and writes `text` there through a
// temporary file in the same folder, readable by its owner only (0600). Gives the path
// written, or none when the user cancelled; errors are the user's texts.
Result<std::optional<std::string>> save_bundle_file(platform::Dialogs& dialogs, platform::EventLoop& loop,
                                                    std::optional<std::string> parent_window, std::string_view proposed_name, std::string_view text,
                                                    std::optional<std::filesystem::path> folder);

struct PickedFile {
  std::string path;
  std::string name;  // the file's name without its folder
  std::string text;
};

// Asks for one bundle file and reads it (at most kMaxBundleFileBytes, valid UTF-8). None
// when the user cancelled.
Result<std::optional<PickedFile>> pick_bundle_file(platform::Dialogs& dialogs, platform::EventLoop& loop,
                                                   std::optional<std::string> parent_window);

}  // namespace quillmoth::openers
