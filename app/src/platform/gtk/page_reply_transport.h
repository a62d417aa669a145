// Hands a large reply body to the calling page in one piece (see kBodyHeader): one script
// call in the page's main world carrying the body as a string argument, instead of the
// engine's small pieces of a scheme response.
#pragma once

#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace quillmoth::platform::gtk {

// A fresh id for one handed-over body.
std::string next_body_id();

// Starts handing `body` (UTF-8 text) to the page as `window.__QUILLMOTH_BODY__(id, body)`;
// false (nothing sent) when the body is not valid UTF-8. Main thread.
bool hand_body_to_page(WebKitWebView* view, std::string_view id, const std::string& body);

}  // namespace quillmoth::platform::gtk
