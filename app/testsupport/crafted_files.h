// Things that may stand where an agent's file is expected: a named pipe, a link to
// /dev/zero, a file past the readers' bound, a folder, a dangling link, a regular file and
// a link to one. The tests of the readers of other programs' files share them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "test_env.h"

namespace quillmoth::testing {

enum class Crafted { fifo, dev_zero_link, over_limit, directory, dangling_link, regular, link_to_regular };

inline std::string_view crafted_name(Crafted kind) {
  switch (kind) {
    case Crafted::fifo: return "fifo";
    case Crafted::dev_zero_link: return "dev_zero_link";
    case Crafted::over_limit: return "over_limit";
    case Crafted::directory: return "directory";
    case Crafted::dangling_link: return "dangling_link";
    case Crafted::regular: return "regular";
    case Crafted::link_to_regular: return "link_to_regular";
  }
  return "?";
}

// Puts `kind` at `path` (its folders made). A regular file holds `content`; the one past
// the bound is sparse, `limit` + 1 bytes long, so it costs no disk.
inline void craft_file(const std::filesystem::path& path, Crafted kind, std::uintmax_t limit,
                       const std::string& content = "{}\n") {
  namespace fs = std::filesystem;
  fs::create_directories(path.parent_path());
  fs::remove_all(path);
  switch (kind) {
    case Crafted::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Crafted::dev_zero_link: fs::create_symlink("/dev/zero", path); break;
    case Crafted::over_limit:
      write_file(path, "");
      fs::resize_file(path, limit + 1);
      break;
    case Crafted::directory: fs::create_directory(path); break;
    case Crafted::dangling_link: fs::create_symlink(path.parent_path() / "nowhere", path); break;
    case Crafted::regular: write_file(path, content); break;
    case Crafted::link_to_regular: {
      const fs::path real = path.parent_path() / ("dotfiles-" + path.filename().string());
      write_file(real, content);
      fs::create_symlink(real, path);
      break;
    }
  }
}

}  // namespace quillmoth::testing
