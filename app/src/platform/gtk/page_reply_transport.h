// Hands a large reply body to the calling page (see kBodyHeader) as a few script calls in
// the page's main world, each carrying one piece of the body as a string literal:
//   window.__QUILLMOTH_BODY__(id, piece, last)
// The engine copies a script call's text a handful of times on its way to the page and
// the page reads it with its script parser; pieces of about a megabyte keep each of those
// copies small, and the page works on one piece while the next is still on its way. A
// scheme response would instead reach the page in thousands of small reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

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

// Starts handing `body` to the page; false (nothing sent) when the body is not valid
// UTF-8. The pieces reach the page in order, ahead of anything sent to it later. Main
// thread.
bool hand_body_to_page(WebKitWebView* view, std::string_view id, std::string_view body);

}  // namespace quillmoth::platform::gtk
