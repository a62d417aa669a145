// What the workbench benchmarks share: a temporary folder removed at the end of the run,
// and the wall-clock time in Unix milliseconds as the workbench stores it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "workbench/safe_fs.h"

namespace quillmoth::bench {

struct TempRoot {
  std::filesystem::path path;
  // A new folder named `prefix` and six random characters in the temporary folder.
  explicit TempRoot(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::int64_t now_ms() { return workbench::unix_millis(std::chrono::system_clock::now()); }

}  // namespace quillmoth::bench
