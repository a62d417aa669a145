// Hands a large reply body to the calling page (see kBodyHeader) by one of two ways:
//  - through the app's web-process extension (web_extension/), when the page's context
//    loads it: the body goes over as a sealed memfd of its own and the extension makes
//    the page's string of it in one go, window.__QUILLMOTH_BODY__(id, body, true);
//  - else, or when the extension could not hand it to the page, as a few script calls in
//    the page's main world, each carrying one piece of the body as a string literal:
//      window.__QUILLMOTH_BODY__(id, piece, last)
// When neither reaches a page that is still ours, the page's call fails with
// kBodyNotDelivered through window.__QUILLMOTH_BODY_FAILED__(id, text).
//
// Pieces of about a megabyte keep each of the engine's copies of a script small, and the
// page works on one piece while the next is on its way. A scheme response would instead
// reach the page in thousands of small reads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace quillmoth::platform::gtk {

// The size of one piece before it is escaped.
inline constexpr std::size_t kBodyPieceSize = 1u << 20;
// What a call whose body never reached its page fails with.
inline constexpr std::string_view kBodyNotDelivered = "the reply did not reach the page";

// The scripts that hand `body` (UTF-8 text) to the page under `id`, in order, each piece
// at most `piece_size` bytes and never split inside a character; an empty body is one
// script with an empty last piece. Pieces are single-quoted literals: quotes, backslashes
// and control characters are escaped, every other byte is kept as it is.
std::vector<std::string> body_hand_over_scripts(std::string_view id, std::string_view body,
                                                std::size_t piece_size = kBodyPieceSize);

// The extension folder of this program: kWebExtensionSubdir below the folder above the
// program's own, when it holds the library; none otherwise.
std::optional<std::filesystem::path> find_web_extension_dir();

// How many bodies went each way.
struct BodyHandOverCounts {
  std::size_t extension = 0;  // taken by a page's extension
  std::size_t script = 0;     // sent as script pieces, at first or after the extension failed
};

// The large replies of one shell: their ids, the way they take, and how many took each.
// Copies share one state, which the bodies still on their way keep. Main thread.
class PageReplies {
 public:
  PageReplies();

  // Makes the web processes of `context` load the extension in `dir` (a folder holding
  // only the library), for our pages of `origin`, and the bodies take that way. Call
  // before the context starts its first web process.
  void use_web_extension(WebKitWebContext* context, const std::filesystem::path& dir, std::string_view origin);

  // Starts handing `body` to the page in `view` (taking it) and gives the id the call's
  // response names it by; none (nothing sent, `body` left as it is) when the view does
  // not show one of our pages or the body is not valid UTF-8. Script pieces reach the
  // page in order, ahead of anything sent to it later.
  std::optional<std::string> hand_to_page(WebKitWebView* view, std::string&& body);

  BodyHandOverCounts counts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillmoth::platform::gtk
