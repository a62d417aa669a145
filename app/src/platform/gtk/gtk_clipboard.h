// The clipboard port on GTK: the desktop's CLIPBOARD selection, served by the main loop.
// A call from another thread is posted to the main loop and waits for its answer there,
// so the main loop itself never blocks on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/clipboard.h"

namespace quillmoth::platform::gtk {

// Queues a closure for the main thread (the shell's run_on_main).
using MainThreadPoster = std::function<void(std::function<void()>)>;

// Made on the main thread. `post` must stay usable for the clipboard's life; a call that gets no answer within
// `limit` (the main loop is busy or gone) fails, or reads as no text.
std::unique_ptr<Clipboard> make_gtk_clipboard(MainThreadPoster post,
                                              std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace quillmoth::platform::gtk
