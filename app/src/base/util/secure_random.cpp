#include "base/util/secure_random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/util/result.h"

namespace quillmoth {

namespace detail {

Status fill_secure_random(std::span<unsigned char> out, RandomRead read) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = read(out.data() + filled, out.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A source that gives nothing without an error would otherwise spin here forever.
    const int err = n < 0 ? errno : EIO;
    return fail(Error::from_errno(err, "系统随机数来源不可用：", ErrnoWords::chinese));
  }
  return {};
}

}  // namespace detail

Status fill_secure_random(std::span<unsigned char> out) { return detail::fill_secure_random(out, &::getrandom); }

}  // namespace quillmoth
