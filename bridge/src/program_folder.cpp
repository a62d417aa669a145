/*
 * Gathers the folders this run came from, the invoked path's first and the running file's second,
 * then judges them in that order. The first one that fails decides the sentence and ends the
 * search. A path that cannot be found out adds no folder, and with no folders nothing is refused.
 */
#include "program_folder.h"

#include <limits.h>
#include <unistd.h>

#include <vector>

namespace quillmoth::bridge {
namespace {

// The folder part of a path ("/" for a name right under it).
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> absolute(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::nullopt;
  // getcwd leaves zero bytes after the path; without this cut they would sit between the folder
  // and the name appended to it.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return cwd + "/" + std::string(path);
}

std::optional<std::string> running_program() {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
  // readlink adds no terminator and cuts a long target silently, so a completely filled buffer
  // counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

std::string fault_text(const CacheDirJudgement& j) {
  switch (j.verdict) {
    case CacheDirVerdict::other_owner: return j.at + " belongs to another user";
    case CacheDirVerdict::open_to_others: return "other users can write to " + j.at;
    case CacheDirVerdict::unsafe_parent:
      return "the folder " + j.at + " on the way belongs to another user or other users can write to it";
    case CacheDirVerdict::foreign_link: return "the link " + j.at + " on the way belongs to another user";
    case CacheDirVerdict::not_a_folder: return j.at + " is not a folder";
    default: return j.at + " cannot be looked at";
  }
}

}  // namespace

std::optional<std::string> program_folder_refusal(std::string_view invoked, const TrustView& view) {
  std::vector<std::string> folders;
  // A bare name such as "quillmoth-bridge" says nothing about its folder, so then only the running
  // file's folder is judged.
  if (invoked.find('/') != std::string_view::npos) {
    if (auto path = absolute(invoked)) folders.push_back(folder_of(*path));
  }
  if (auto real = running_program()) folders.push_back(folder_of(*real));
  for (const std::string& folder : folders) {
    const CacheDirJudgement judged = judge_program_folder(folder, view);
    if (judged.verdict == CacheDirVerdict::trusted) continue;
    return "not run from " + folder + ", which someone else may have changed (" + fault_text(judged) +
           "); no event written";
  }
  return std::nullopt;
}

}  // namespace quillmoth::bridge
