// The shared memory that carries one large reply body to the web process's extension (see
// web_extension/body_message.h): a memfd of exactly the body's size holding its text,
// sealed against writing, shrinking and growing before it leaves the app. A web process
// that keeps the descriptor reads that one body and nothing else, and neither side can
// change it. Each body gets its own: none is filled twice.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/util/result.h"
#include "base/util/unique_fd.h"

namespace quillmoth::platform::gtk {

// A new sealed memfd holding `body`; the system's error when none can be made.
Result<UniqueFd> seal_body(std::string_view body);

// A read-only mapping of a sealed body, for reading it back in the app; unmapped with its
// owner.
class SealedBodyView {
 public:
  // The first `size` bytes of the memfd `fd`, which must hold that many.
  static Result<SealedBodyView> map(int fd, std::size_t size);
  SealedBodyView(SealedBodyView&& other) noexcept;
  SealedBodyView& operator=(SealedBodyView&&) = delete;
  ~SealedBodyView();
  std::string_view text() const { return {data_, size_}; }

 private:
  SealedBodyView(const char* data, std::size_t size) : data_(data), size_(size) {}
  const char* data_;
  std::size_t size_;
};

}  // namespace quillmoth::platform::gtk
