// A fatal-error notice for tests: records every notice and returns at once, as if the
// user had closed it.
#pragma once

#include <string>
#include <vector>

#include "platform/fatal_notice.h"

namespace quillmoth::platform {

class FakeFatalNotice final : public FatalNotice {
 public:
  struct Shown {
    std::string title;
    std::string message;
  };
  std::vector<Shown> shown;

  void show(std::string_view title, std::string_view message) override {
    shown.push_back({std::string(title), std::string(message)});
  }
};

}  // namespace quillmoth::platform
