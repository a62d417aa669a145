// The message that hands one large reply body from the app to the page's web process,
// shared by the app and the web-process extension (app/src/platform/gtk/web_extension).
//
//   name        kBodyMessageName
//   parameters  "(st)": the body's id and its size in bytes
//   fd list     one memfd of exactly that size holding the body's UTF-8 text, sealed
//               against writing, shrinking and growing (the app fills each one once)
//   reply       "b": true when the page's receiver took the body; false when it did not
//               (it threw, or the page had none: it left our origin or is still loading),
//               the body could not be read, or the message was malformed. The app then
//               sends the body the script way, or fails the page's call.
//
// A web process without the extension answers with WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE,
// and the app hands the body over the script way instead.
#pragma once

#include <cstddef>

namespace quillmoth::platform::gtk {

inline constexpr char kBodyMessageName[] = "quillmoth-body";
inline constexpr char kBodyMessageType[] = "(st)";
// Longer than any reply we make, and well below the engine's string limit (2^31 UTF-16
// units); a larger size is refused unread.
inline constexpr std::size_t kBodyMessageMaxSize = std::size_t{1} << 30;
// The library's file name in its folder, which holds nothing else.
inline constexpr char kWebExtensionFile[] = "libquillmoth-web-extension.so";
// That folder, below the folder above the program's own (the build tree has the same
// layout: programs one folder down, the library under "lib").
inline constexpr char kWebExtensionSubdir[] = "lib/quillmoth/web-extensions";

}  // namespace quillmoth::platform::gtk
