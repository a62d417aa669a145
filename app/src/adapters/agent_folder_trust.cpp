/*
 * Turns the folder judgement on a hook file's parent folder into a refusal text for the user, or
 * into nothing when writing may go ahead.
 */
#include "adapters/agent_folder_trust.h"

#include "adapters/hook_catalogue.h"

namespace quillmoth::adapters {

std::optional<std::string> agent_folder_refusal(const std::filesystem::path& hook_file, const TrustView& view) {
  const CacheDirJudgement judged = judge_cache_dir(hook_file.parent_path().string(), view);
  switch (judged.verdict) {
    case CacheDirVerdict::other_owner:
    case CacheDirVerdict::open_to_others:
    case CacheDirVerdict::unsafe_parent: {
      // The judgement may name the folder at fault, perhaps one further up; if not, the hook
      // file's own folder is shown.
      const std::string at = judged.at.empty() ? path_display_text(hook_file.parent_path()) : judged.at;
      return "不安全的文件夹，已拒绝写入 hooks：" + at +
             " 属于其他用户或可被其他用户写入（经由链接时，链接所指的文件夹和链接所在的文件夹也算）。"
             "请把它改成只属于你自己的文件夹后再安装。";
    }
    default: return std::nullopt;
  }
}

}  // namespace quillmoth::adapters
