// Hands a large reply body to the calling page (see kBodyHeader) by one of two ways:
//  - through the app's web-process extension (web_extension/), when the page's context
//    loads it: the body goes over as a sealed memfd and the extension makes the page's
//    string of it in one go, window.__QUILLMOTH_BODY__(id, body, true);
//  - else, or when the page's web process refuses the message, as a few script calls in
//    the page's main world, each carrying one piece of the body as a string literal:
//      window.__QUILLMOTH_BODY__(id, piece, last)
// The first body of a run logs which way is in use.
//
// The engine copies a script call's text a handful of times on its way to the page and
// the page reads it with its script parser; pieces of about a megabyte keep each of those
// copies small, and the page works on one piece while the next is still on its way. A
// scheme response would instead reach the page in thousands of small reads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace quillmoth::platform::gtk {

// The size of one piece before it is escaped.
inline constexpr std::size_t kBodyPieceSize = 1u << 20;

// A fresh id for one handed-over body.
std::string next_body_id();

// The scripts that hand `body` (UTF-8 text) to the page under `id`, in order, each piece
// at most `piece_size` bytes and never split inside a character; an empty body is one
// script with an empty last piece. Pieces are single-quoted literals: quotes, backslashes
// and control characters are escaped, every other byte is kept as it is.
std::vector<std::string> body_hand_over_scripts(std::string_view id, std::string_view body,
                                                std::size_t piece_size = kBodyPieceSize);

// The extension folder of this program: kWebExtensionSubdir below the folder above the
// program's own, when it holds the library; none otherwise.
std::optional<std::filesystem::path> find_web_extension_dir();

// Makes the web processes of `context` load the extension in `dir` (a folder holding
// only the library), for our pages of `origin`, and the bodies sent to its pages take
// that way. Call before the context starts its first web process.
void use_web_extension(WebKitWebContext* context, const std::filesystem::path& dir, std::string_view origin);

// How many bodies this process handed over each way, for tests and the logs.
struct BodyHandOverCounts {
  std::size_t extension = 0;  // taken by a page's extension
  std::size_t script = 0;     // sent as script pieces (the extension refused some of them)
};
BodyHandOverCounts body_hand_over_counts();

// Starts handing `body` to the page (taking it); false (nothing sent, `body` left as it
// is) when the body is not valid UTF-8. Script pieces reach the page in order, ahead of anything sent to it later; an
// extension body reaches it at once as a whole. Main thread.
bool hand_body_to_page(WebKitWebView* view, std::string_view id, std::string&& body);

}  // namespace quillmoth::platform::gtk
