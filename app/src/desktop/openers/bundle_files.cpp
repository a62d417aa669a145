/*
 * Saves a backup bundle to a file the user chooses, and reads one back for import. Both directions
 * share one pattern: the dialog options are prepared on the calling thread, the dialog is shown on
 * the main thread while the caller blocks, and the file work is then done back on the calling
 * thread. The result tells three outcomes apart: an error, an empty optional when nothing was
 * chosen, and the path or file.
 */
#include "desktop/openers/bundle_files.h"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/util/atomic_file.h"
#include "base/util/private_write.h"
#include "base/util/regular_file_read.h"
#include "base/util/utf8.h"

namespace quillmoth::openers {
namespace {

namespace fs = std::filesystem;

const std::vector<platform::FileFilter> kJsonFilter = {{"备份包 (JSON)", {"json"}}};

// Shows a chooser on the main thread and waits here for its answer.
Result<std::vector<std::string>> ask_on_main(platform::EventLoop& loop,
                                             std::function<void(platform::DialogResult)> show) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<std::vector<std::string>>> answer;
  };
  // Shared with the callback, because the waiting side may wake and return while the callback is
  // still releasing the mutex; a local on this stack could be gone by then.
  auto wait = std::make_shared<Wait>();
  loop.run_on_main([show = std::move(show), wait] {
    show([wait](Result<std::vector<std::string>> r) {
      std::lock_guard lock(wait->m);
      wait->answer = std::move(r);
      wait->cv.notify_all();
    });
  });
  std::unique_lock lock(wait->m);
  // The condition is checked before sleeping, so an answer that came early is not missed, and a
  // spurious wake-up goes back to waiting. There is no time limit: the wait lasts until the dialog
  // calls back, so this must not run on the main thread, whose loop has to show it.
  wait->cv.wait(lock, [&] { return wait->answer.has_value(); });
  return std::move(*wait->answer);
}

}  // namespace

std::string bundle_save_name(std::string_view proposed) {
  // The limit counts bytes, so 67 characters of three bytes each, 201 in all, are too long. The
  // separator set is given with its length because it contains a NUL, which would otherwise end it
  // early. A name that fails any test is replaced whole, not repaired: "a/b.json" becomes the
  // default name.
  bool plain = !proposed.empty() && proposed.size() <= 200 && proposed != "." && proposed != ".." &&
               proposed.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
               proposed.front() != '.' && utf8::is_valid(proposed);
  return plain ? std::string(proposed) : std::string("quillmoth-workbench.json");
}

std::optional<fs::path> bundle_start_folder(const std::optional<fs::path>& downloads, const std::optional<fs::path>& home) {
  // With an error code, a folder that cannot be examined counts as absent and the next choice is
  // tried, instead of an exception ending the save.
  std::error_code ec;
  if (downloads && fs::is_directory(*downloads, ec)) return downloads;
  if (home && fs::is_directory(*home, ec)) return home;
  return std::nullopt;
}

Result<std::optional<std::string>> save_bundle_file(platform::Dialogs& dialogs, platform::EventLoop& loop,
                                                    std::optional<std::string> parent_window, std::string_view proposed_name,
                                                    std::string_view text, std::optional<fs::path> folder) {
  platform::SaveDialogOptions o;
  o.title = "保存备份包";
  o.file_name = bundle_save_name(proposed_name);
  if (folder) o.folder = folder->string();
  o.filters = kJsonFilter;
  o.parent_window = std::move(parent_window);
  auto chosen = ask_on_main(loop, [&dialogs, o](platform::DialogResult done) { dialogs.save_file_dialog(o, std::move(done)); });
  if (!chosen) return fail(chosen.error().with_context("无法保存备份包："));
  // An empty list is the user choosing no file; it is success without a path, and nothing is
  // written.
  if (chosen->empty()) return std::optional<std::string>();
  const std::string path = chosen->front();
  // The bundle may carry API keys in plain text: only its owner reads it.
  if (auto st = write_private_file_atomically(path, text); !st) return fail(st.error().with_context("无法保存备份包："));
  return std::optional<std::string>(path);
}

Result<std::optional<PickedFile>> pick_bundle_file(platform::Dialogs& dialogs, platform::EventLoop& loop,
                                                   std::optional<std::string> parent_window) {
  platform::OpenDialogOptions o;
  o.title = "选择备份文件";
  o.filters = kJsonFilter;
  o.parent_window = std::move(parent_window);
  auto chosen = ask_on_main(loop, [&dialogs, o](platform::DialogResult done) { dialogs.open_file_dialog(o, std::move(done)); });
  if (!chosen) return fail(chosen.error().with_context("无法读取备份文件："));
  if (chosen->empty()) return std::optional<PickedFile>();
  PickedFile picked;
  picked.path = chosen->front();
  // Keeps just the last part of the path as the name, next to the full path.
  picked.name = fs::path(picked.path).filename().string();
  // Only a regular file, opened without waiting, within the bound: a named pipe or a
  // link to a device picked in the dialog must neither hold the import nor fill memory.
  auto bytes = read_regular_file(picked.path, kMaxBundleFileBytes, "备份文件");
  if (!bytes && bytes.error().kind == FileReadFailure::too_large) return fail("备份文件过大，无法导入");
  if (!bytes) return fail(read_failure(bytes.error(), "无法读取备份文件："));
  // The text is checked before it is handed on, so whoever receives a picked file can rely on
  // valid UTF-8.
  if (!utf8::is_valid(*bytes)) return fail("备份文件不是文本文件");
  picked.text = std::move(*bytes);
  return std::optional<PickedFile>(std::move(picked));
}

}  // namespace quillmoth::openers
