// The port for the one message a program shows when it cannot go on: a blocking error
// window that holds the caller until the user closes it. It needs no window of the
// program's own (the failure may come before the first one exists).
#pragma once

#include <memory>
#include <string_view>

namespace quillmoth::platform {

class FatalNotice {
 public:
  virtual ~FatalNotice() = default;
  // Shows `message` under the heading `title` and returns once the user has closed it.
  // Without a display it shows nothing and returns at once; the caller has written the
  // failure to standard error already. Main thread only.
  virtual void show(std::string_view title, std::string_view message) = 0;
};

}  // namespace quillmoth::platform
