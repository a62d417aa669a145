// Whether a folder can be trusted as the cache directory, and which folder is used: the
// one rule that the settings command, the application's start and the bridge all apply,
// so that every program takes the same folder (the fallback included) for every
// settings file and every state of the disk.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmoth {

// What lstat tells of one path.
struct PathFacts {
  bool is_dir = false;
  uid_t owner = 0;
  mode_t mode = 0;  // permission bits with the sticky bit
  bool is_link = false;
  gid_t group = 0;
};

// The file system as the rule sees it; the system's by default, a table in tests (the
// tests run as root, for whom the kernel's own checks pass everything).
struct TrustView {
  uid_t user = 0;
  // lstat: the facts, or the errno of the failure.
  std::function<std::expected<PathFacts, int>(const std::string&)> lstat;
  // readlink: what the link at the path holds, or the errno of the failure.
  std::function<std::expected<std::string, int>(const std::string&)> read_link;
  // Whether a group is the user's private one (none is when empty): its write bit then
  // lets no one else in.
  std::function<bool(gid_t)> private_group;
};

// The running process's effective user (as it is at the call) and the system's lstat,
// readlink and groups.
TrustView system_trust_view();

// Whether `group` is the private group of `user`: the user's primary group, named as the
// user, with no other member listed in the group and no other account that has it as
// its primary group (the whole password database is read; when it cannot be, the group
// counts as shared).
bool is_private_group(uid_t user, gid_t group);

enum class CacheDirVerdict : std::uint8_t {
  trusted,            // in use as it is
  to_be_made,         // missing, and where it would be made may be trusted
  not_a_folder,       // a file, or no folder can be made there
  unusable,           // the user cannot read, write or enter it
  other_owner,        // the folder belongs to another user
  open_to_others,     // others, or a group not private to the user, may write in the folder
  unsafe_parent,      // a folder above it belongs to another user or is open to others
  foreign_subfolder,  // "inbox", "inbox-failed" or "logs" in it is not the user's folder
  foreign_link,       // a link on the way belongs to another user
};

struct CacheDirJudgement {
  CacheDirVerdict verdict = CacheDirVerdict::trusted;
  // The path at fault (the folder itself, a folder above it, a sub-folder, a link); for
  // trusted the folder with every link resolved, for to_be_made the folder to make,
  // below the nearest folder that exists, that one's links resolved.
  std::string at;

  bool operator==(const CacheDirJudgement&) const = default;
};

// Judges `dir` (absolute) as it is written, one name at a time, resolving each link on
// the way by hand. Every folder a name is looked up in (every folder above the cache
// directory, and each folder that holds a link on the way) must be the user's or root's,
// not writable by group or others unless sticky with the entry looked up the user's or
// root's (as /tmp); every link must be the user's or root's, so that no one else can
// point it elsewhere. The folder itself must be the user's, with read, write and search
// for the user and no write for group or others; "inbox", "inbox-failed" and "logs" in
// it, where present, the user's folders. For a missing folder the nearest folder that
// exists is judged as a folder above it: the folders made below it will be the user's.
// A trusted judgement's `at` names only folders that no one but the user and root can
// change, so it is the path to carry on with: going through `dir` again could lead
// wherever a link now points.
CacheDirJudgement judge_cache_dir(const std::string& dir, const TrustView& view = system_trust_view());

// The same rule for any folder the programs read events, code or stores from: `dir`
// (absolute) judged as judge_cache_dir judges it, with `own_subfolders` (names that, where
// present in it, must be the user's folders) in place of the cache directory's
// sub-folders. Its verdicts and `at` mean what they mean there.
CacheDirJudgement judge_private_folder(const std::string& dir, std::span<const std::string_view> own_subfolders = {},
                                       const TrustView& view = system_trust_view());

// Whether a program may be run from `dir` (absolute): every folder on the way and every
// link judged as judge_cache_dir judges them, and `dir` itself an existing folder of the
// user's or root's (the user's own copy or the system's) that no one else may write in.
// Verdicts and `at` as there; a missing folder is unusable.
CacheDirJudgement judge_program_folder(const std::string& dir, const TrustView& view = system_trust_view());

// What in the application folder must be the user's folder where present: "bin", whose
// bridge the agents' hooks run, and the cache directory's sub-folders (it is the
// default cache directory).
inline constexpr std::array<std::string_view, 4> kAppFolderSubfolders{"bin", "inbox", "inbox-failed", "logs"};

// Why the application folder is not used, and what the user can do about it (with the
// commands to run), as sentences the user reads.
struct AppFolderRefusal {
  std::string why;
  std::string what_to_do;
  // Someone else may have changed or may change the folder: the bridge the agents' hooks
  // run from it may not be ours.
  bool others_can_change = false;

  bool operator==(const AppFolderRefusal&) const = default;
};

// The application folder judged by the one rule (judge_private_folder with
// kAppFolderSubfolders). A missing one is made with `make_folder` (which gives the
// system's text on failure) where the judgement says, and judged again, so that a folder
// someone else made first is not taken. None when it may be used.
std::optional<AppFolderRefusal> settle_app_folder(
    const std::string& dir, const std::function<std::optional<std::string>(const std::string&)>& make_folder,
    const TrustView& view = system_trust_view());

// The sentences for a judgement of the application folder other than trusted or
// to_be_made.
AppFolderRefusal app_folder_refusal(const CacheDirJudgement& judgement);

// Why an existing file of a trusted cache directory (the task store and its "-wal" and
// "-shm" beside it) may not be opened: it is a link, another user's, or writable by
// group or others; such a file may have been left there for the user to write into.
// None for a missing file or any other (what else is wrong with it, its opening says);
// the sentence the user reads.
std::optional<std::string> cache_file_refusal(const std::string& path, const TrustView& view = system_trust_view());

// The sentence the user reads for a judgement other than trusted or to_be_made.
std::string cache_dir_refusal_text(const CacheDirJudgement& judgement);

// Which folder is used as the cache directory.
struct CacheDirChoice {
  std::string directory;
  // Why the configured folder is not used (cache_dir_refusal_text, or the failure to
  // make it); then `directory` is the default folder.
  std::optional<std::string> refused;

  bool operator==(const CacheDirChoice&) const = default;
};

// The configured folder (normalised: absolute, trimmed) when it is trusted, as judged
// (judge_cache_dir's `at`: every link resolved), else the default folder and why. A
// configured folder that is missing is made with `make_folder` (which gives the system's
// text on failure) where the judgement says and judged again, so that a folder someone
// else made first is not taken. The default folder is the application's
// own and is not judged; naming it counts as naming none.
CacheDirChoice choose_cache_dir(const std::optional<std::string>& configured, const std::string& default_dir,
                                const std::function<std::optional<std::string>(const std::string&)>& make_folder,
                                const TrustView& view = system_trust_view());

}  // namespace quillmoth
