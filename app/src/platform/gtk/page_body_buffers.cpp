#include "platform/gtk/page_body_buffers.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace quillmoth::platform::gtk {
namespace {

// Buffers grow in powers of two from a megabyte, so one serves bodies of a similar size;
// the pages past a body are never touched and cost nothing.
constexpr std::size_t kSmallestBuffer = std::size_t{1} << 20;

struct Idle {
  std::optional<BodyBuffer> buffer;
  guint timer = 0;
};

Idle& idle() {
  static Idle i;
  return i;
}

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::expected<BodyBuffer, std::string> new_buffer(std::size_t size) {
  const std::size_t capacity = std::bit_ceil(std::max(size, kSmallestBuffer));
  BodyBuffer b;
  b.fd = ::memfd_create("quillmoth-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (b.fd < 0) return std::unexpected(system_error("memfd_create"));
  std::string err;
  if (::ftruncate(b.fd, static_cast<off_t>(capacity)) != 0) err = system_error("ftruncate");
  else if (::fcntl(b.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) err = system_error("seal");
  else {
    void* at = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0);
    if (at == MAP_FAILED) err = system_error("mmap");
    else b.data = static_cast<char*>(at), b.capacity = capacity;
  }
  if (!err.empty()) {
    ::close(b.fd);
    return std::unexpected(err);
  }
  return b;
}

void stop_timer() {
  if (idle().timer) g_source_remove(std::exchange(idle().timer, 0));
}

}  // namespace

void release_body_buffer(BodyBuffer& b) {
  if (b.data) ::munmap(b.data, b.capacity);
  if (b.fd >= 0) ::close(b.fd);
  b = BodyBuffer{};
}

std::expected<BodyBuffer, std::string> fill_body_buffer(std::string_view body) {
  std::expected<BodyBuffer, std::string> b;
  Idle& i = idle();
  if (i.buffer && i.buffer->capacity >= body.size()) {
    b = *std::exchange(i.buffer, std::nullopt);
    stop_timer();
  } else {
    b = new_buffer(body.size());
    if (!b) return b;
  }
  if (body.size() > b->written) {
    // Best effort: without it (an older kernel) the copy faults the pages in itself.
    ::madvise(b->data, body.size(), MADV_POPULATE_WRITE);
    b->written = body.size();
  }
  if (!body.empty()) std::memcpy(b->data, body.data(), body.size());
  return b;
}

void give_back_body_buffer(BodyBuffer buffer) {
  Idle& i = idle();
  if (i.buffer && i.buffer->capacity > buffer.capacity) {
    release_body_buffer(buffer);
    return;
  }
  if (i.buffer) release_body_buffer(*i.buffer);
  i.buffer = buffer;
  stop_timer();
  i.timer = g_timeout_add_seconds(kIdleBufferKeepSeconds, [](gpointer) -> gboolean {
    Idle& i = idle();
    i.timer = 0;
    if (i.buffer) release_body_buffer(*i.buffer);
    i.buffer.reset();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace quillmoth::platform::gtk
