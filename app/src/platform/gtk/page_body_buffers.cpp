/*
 * Carries a body through an anonymous memory file: seal_body writes the text and then locks it,
 * and SealedBodyView maps such a file for reading. Failed system calls come back as errors built
 * from errno, and the descriptor and the mapping are each released by their owner.
 */
#include "platform/gtk/page_body_buffers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quillmoth::platform::gtk {
namespace {

std::unexpected<Error> system_error(const char* what) { return fail(Error::from_errno(errno, std::string(what) + ": ")); }

}  // namespace

Result<UniqueFd> seal_body(std::string_view body) {
  UniqueFd fd(::memfd_create("quillmoth-body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return system_error("memfd_create");
  // Written, not copied through a mapping: a writable shared mapping would keep the write
  // seal out, and the kernel fills fresh pages without clearing them first.
  for (std::size_t at = 0; at < body.size();) {
    // A short write goes on where it stopped: if 4 of 10 bytes are taken, the next call writes 6
    // at offset 4.
    const ssize_t n = ::pwrite(fd.get(), body.data() + at, body.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop for ever.
    if (n <= 0) return system_error("write");
    at += static_cast<std::size_t>(n);
  }
  // Must follow the last write; F_SEAL_SEAL also fixes the set of seals itself.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return system_error("seal");
  return fd;
}

Result<SealedBodyView> SealedBodyView::map(int fd, std::size_t size) {
  // mmap refuses a length of zero, so an empty body gets a static string, which the destructor
  // leaves alone because its size is 0.
  if (size == 0) return SealedBodyView("", 0);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return system_error("mmap");
  return SealedBodyView(static_cast<const char*>(at), size);
}

// Emptying the source leaves one owner, so the mapping is unmapped once.
SealedBodyView::SealedBodyView(SealedBodyView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SealedBodyView::~SealedBodyView() {
  if (data_ && size_) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace quillmoth::platform::gtk
