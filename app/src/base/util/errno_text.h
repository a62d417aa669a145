// The texts of the C library's error numbers, as the file, process and watcher code
// reports them, and the same reasons in the application's language for the texts a person
// reads.
#pragma once

#include <string>
#include <system_error>

#include "base/util/result.h"

namespace quillmoth {

// The C library's text for error number `err`, e.g. "No such file or directory".
std::string errno_text(int err);

// The same followed by the number, as in "No such file or directory (os error 2)": the
// form the usage readers report.
std::string os_error_text(int err);

// The reason of error number `err` in Chinese, e.g. "文件或目录不存在" for ENOENT; a number
// the table does not know gives the C library's text with the number,
// "Exec format error (os error 8)".
std::string errno_reason(int err);

// errno_reason() for an error code of the system or generic category; any other category's
// own message.
std::string error_code_reason(const std::error_code& ec);

// The kind of a failure the system gave as error number `err`: a missing file, a refused
// access (permissions, a read-only file system), a full disk or quota, a busy resource,
// and any other number an I/O failure.
ErrorKind errno_kind(int err);

}  // namespace quillmoth
