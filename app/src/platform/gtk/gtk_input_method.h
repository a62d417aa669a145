// The input method of the program's own windows. GTK falls to its XIM module for Chinese,
// Japanese and Korean locales when nothing else is named; with no XIM server to talk to,
// WebKitGTK then stops drawing a page whose text box has the focus.
#pragma once

#include <optional>
#include <string_view>

namespace quillmoth::platform::gtk {

// Whether this process should use GTK's simple input context instead of the one GTK would
// pick (`would_pick`, its context id): only when that is "xim", the user named no module
// in GTK_IM_MODULE and XMODIFIERS announces no XIM server (unset, empty or "@im=none").
bool simple_input_method_wanted(std::optional<std::string_view> gtk_im_module, std::optional<std::string_view> xmodifiers,
                                std::string_view would_pick);

// Run once after GTK starts, before the first window: switches this process (through its
// GTK settings, which programs it starts do not inherit) to the simple input context when
// `simple_input_method_wanted` says so. A no-op off X11.
void choose_input_method();

}  // namespace quillmoth::platform::gtk
