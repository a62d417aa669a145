// The clipboard port: the text it holds and replacing it with a text. The real one runs
// on the desktop's main loop; callers on other threads wait for it there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/util/result.h"

namespace quillmoth::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; none when it holds no text (an image, say) or cannot be read.
  virtual std::optional<std::string> read_text() = 0;
  // Puts `text` on the clipboard as Unicode text; the failure's cause otherwise.
  virtual Status write_text(std::string_view text) = 0;
};

}  // namespace quillmoth::platform
