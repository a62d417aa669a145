// Where this run of the bridge was started from, judged before it writes anything: a
// hook names the bridge by its path, and a folder on that path that someone else can
// change may now hold their program, or ours among their files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/cache_dir_trust.h"

namespace quillmoth::bridge {

// Why the bridge must not go on from where it was started, or none: the folder of
// `invoked` (argv[0]) as the hook wrote it, when it names a path (holds a "/"; a
// relative one is taken from the working folder), and the folder the system ran the
// program from (/proc/self/exe), each judged by judge_program_folder. One that cannot
// be named is not judged. The sentence for standard error.
std::optional<std::string> program_folder_refusal(std::string_view invoked, const TrustView& view = system_trust_view());

}  // namespace quillmoth::bridge
