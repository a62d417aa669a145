/*
 * Reports a failed start on a stream and in a notice, and words folder failures by checking the
 * disk for what blocks the path.
 */
#include "app/start_failure.h"

#include <system_error>
#include <vector>

namespace quillmoth {
namespace fs = std::filesystem;

int report_start_failure(const StartFailure& failure, platform::FatalNotice& notice, std::ostream& err) {
  err << "error while running quillmoth-ai: " << failure.error << '\n';
  // Flushed first because the notice blocks until the user closes it.
  err.flush();
  std::string message = failure.error;
  if (!failure.advice.empty()) message += "\n\n" + failure.advice;
  notice.show(kStartFailureTitle, message);
  return 1;
}

std::optional<fs::path> blocking_non_directory(const fs::path& dir) {
  std::vector<fs::path> candidates;
  fs::path walked;
  for (const auto& part : dir) {
    // For /a/b this gathers /, /a and /a/b, so a plain file at /a is reported before anything
    // beneath it.
    walked /= part;
    candidates.push_back(walked);
  }
  for (const char* name : {"inbox", "inbox-failed", "logs"}) candidates.push_back(dir / name);
  for (const auto& p : candidates) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // A path that is missing or cannot be queried is never named as the blocker.
    if (ec || !fs::exists(st)) continue;
    if (!fs::is_directory(st)) return p;
  }
  return std::nullopt;
}

std::string folder_failure_note(const fs::path& dir) {
  if (auto blocker = blocking_non_directory(dir)) return "（" + blocker->string() + " 不是文件夹）";
  return "（" + dir.string() + "）";
}

}  // namespace quillmoth
