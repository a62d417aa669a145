// The texts of the C library's error numbers, as the file, process and watcher code
// reports them.
#pragma once

#include <string>

namespace quillmoth {

// The C library's text for error number `err`, e.g. "No such file or directory".
std::string errno_text(int err);

// The same followed by the number, as in "No such file or directory (os error 2)": the
// form the usage readers report.
std::string os_error_text(int err);

}  // namespace quillmoth
