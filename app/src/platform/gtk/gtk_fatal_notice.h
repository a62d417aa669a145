// The fatal-error notice on GTK 3: a modal GtkMessageDialog run in its own loop, so it
// works with or without a running main loop and before any other window exists.
#pragma once

#include <memory>

#include "platform/fatal_notice.h"

namespace quillmoth::platform::gtk {

// Opens the display on first use when GTK is not initialised yet; when there is no
// display the notice shows nothing.
std::unique_ptr<FatalNotice> make_gtk_fatal_notice();

}  // namespace quillmoth::platform::gtk
