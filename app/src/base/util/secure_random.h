// Unguessable bytes for tokens and identifiers, straight from the kernel's random source
// (getrandom(2), which blocks only until the kernel's pool is first seeded at boot).
// Drawing from the kernel keeps a process that needs no cryptography from loading and
// configuring a crypto library just for a few random bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

#include "base/util/result.h"

namespace quillmoth {

// Fills every byte of `out` (any length, zero included). A read cut short or interrupted
// by a signal is resumed; any other failure of the source gives
// "系统随机数来源不可用：<reason>" and leaves the bytes unspecified.
Status fill_secure_random(std::span<unsigned char> out);

namespace detail {
// getrandom(2)'s shape: the seam through which tests feed short reads and failures.
using RandomRead = ssize_t (*)(void* buffer, std::size_t length, unsigned flags);
Status fill_secure_random(std::span<unsigned char> out, RandomRead read);
}  // namespace detail

}  // namespace quillmoth
