// Makes writes fail for a while, as a full disk does, for root as well: lowers this
// process's file size limit (RLIMIT_FSIZE, which binds every user) and ignores the
// SIGXFSZ a write past it raises, so the write returns EFBIG instead. Tests that show
// what a failed write leaves behind use it where a read-only folder would not stop root.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace quillmoth::testing {

class FileSizeLimit {
 public:
  // Writes that would make a file longer than `bytes` fail until this object goes.
  explicit FileSizeLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = static_cast<rlim_t>(bytes);
    active_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // False when the limit could not be lowered (the test cannot show anything then).
  bool active() const { return active_; }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool active_ = false;
};

}  // namespace quillmoth::testing
