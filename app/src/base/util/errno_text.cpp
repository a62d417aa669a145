#include "base/util/errno_text.h"

#include <cstring>

#include <fmt/format.h>

namespace quillmoth {

std::string errno_text(int err) { return std::strerror(err); }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", errno_text(err), err); }

}  // namespace quillmoth
