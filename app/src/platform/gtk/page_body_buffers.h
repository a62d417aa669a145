// Shared-memory buffers that carry large reply bodies to the web process's extension (see
// web_extension/body_message.h). A buffer is a memfd sealed against resizing, so the
// extension's mapping of it always stays readable; it is filled with one body, sent, and
// taken again for a later body once the extension has read it.
//
// Memory that is touched for the first time is the dearest part of handing a large body
// over (each fresh page costs a fault), so the last idle buffer is kept for a while and
// its memory goes back only when no large body came for kIdleBufferKeepSeconds; pages a
// body is the first to reach are made in one call before it is copied in, which costs
// about half of faulting them in one by one.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quillmoth::platform::gtk {

inline constexpr unsigned kIdleBufferKeepSeconds = 20;

struct BodyBuffer {
  int fd = -1;                 // owned by the buffer
  char* data = nullptr;        // the buffer's writable mapping, `capacity` bytes
  std::size_t capacity = 0;
  std::size_t written = 0;     // how far bodies have reached into it: those pages exist
};

// A buffer of at least `size` bytes holding `body` in its first body.size() bytes: the
// kept idle one when it is large enough, else a new one. The text of the system's error
// when no buffer can be made. Main thread.
std::expected<BodyBuffer, std::string> fill_body_buffer(std::string_view body);

// Hands a buffer back once its reader is done: it becomes the kept idle one (a smaller
// idle one is let go), and is let go after kIdleBufferKeepSeconds unless taken. Main
// thread.
void give_back_body_buffer(BodyBuffer buffer);

// Lets a buffer go at once (unmaps it and closes its fd).
void release_body_buffer(BodyBuffer& buffer);

}  // namespace quillmoth::platform::gtk
