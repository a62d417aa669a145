/*
 * Keeps the inbox's user-facing messages in one mutex-guarded map and builds their wording. A
 * caller sets or clears a text by key, the callback reports the change, and the listener reads the
 * list back.
 */
#include "tasks/inbox_notices.h"

#include <fmt/format.h>

namespace quillmoth {

std::string inbox_folder_notice_key(const std::string& folder) { return "folder:" + folder; }

void InboxNotices::set(const std::string& key, std::optional<std::string> text) {
  {
    std::lock_guard lock(mutex_);
    // Clearing an absent key or setting an equal text returns early, so the callback hears of real
    // changes only.
    auto it = texts_.find(key);
    if (!text) {
      if (it == texts_.end()) return;
      texts_.erase(it);
    } else {
      if (it != texts_.end() && it->second == *text) return;
      texts_[key] = std::move(*text);
    }
  }
  // The lock's scope has ended here, so a callback may call texts() without locking mutex_ twice
  // on one thread.
  if (changed_) changed_();
}

std::vector<std::string> InboxNotices::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(texts_.size());
  for (const auto& [key, text] : texts_) out.push_back(text);
  return out;
}

std::string inbox_folder_gone_notice(const std::string& folder, const std::string& why) {
  return fmt::format(
      "收件箱文件夹 {} 在运行中{}（可能被移走、删除，或所在的磁盘已移除）。Quillmoth 仍在读取 hook "
      "写入的收件箱，该文件夹重新出现后也会继续读取；任务数据库可能已不在原处，请检查该文件夹后重新启动 Quillmoth。",
      folder, why);
}

std::string inbox_folder_refused_notice(const std::string& folder, const std::string& at) {
  return fmt::format(
      "收件箱文件夹 {} 现在不是只属于你的文件夹（{} 属于其他用户，或其他用户可以写入或替换它），"
      "Quillmoth 不读取其中的文件：它们可能是别人伪造的事件。请查明是谁改动了它，把它移走后重新启动 Quillmoth。",
      folder, at);
}

std::string disk_full_notice(const std::string& cache_dir) {
  return fmt::format(
      "磁盘已满：任务数据库（{}）写不进去。收到的 hook 事件暂存在收件箱中，腾出磁盘空间后会自动记录。", cache_dir);
}

}  // namespace quillmoth
