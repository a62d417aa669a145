// Things that may stand where an agent's file is expected: a named pipe, a link to
// /dev/zero, a file past the readers' bound, a listening socket's name, a folder, a
// dangling link, a regular file and a link to one. The tests of the readers of other programs' files share them.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "test_env.h"

namespace quillmoth::testing {

enum class Crafted { fifo, dev_zero_link, over_limit, socket, directory, dangling_link, regular, link_to_regular };

inline std::string_view crafted_name(Crafted kind) {
  switch (kind) {
    case Crafted::fifo: return "fifo";
    case Crafted::dev_zero_link: return "dev_zero_link";
    case Crafted::over_limit: return "over_limit";
    case Crafted::socket: return "socket";
    case Crafted::directory: return "directory";
    case Crafted::dangling_link: return "dangling_link";
    case Crafted::regular: return "regular";
    case Crafted::link_to_regular: return "link_to_regular";
  }
  return "?";
}

// Binds a Unix socket at `path` (closed again: its name stays, and an open of it fails
// with ENXIO as that of a socket no one listens on). The name is bound in the folder
// itself, so that a long path is no bar.
inline void bind_socket_name(const std::filesystem::path& path) {
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "/proc/self/fd/" + std::to_string(dir) + "/" + path.filename().string();
  ASSERT_LT(name.size(), sizeof addr.sun_path);
  name.copy(addr.sun_path, name.size());
  const int bound = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(s);
  ::close(dir);
  ASSERT_EQ(bound, 0) << path;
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
    case Crafted::socket: bind_socket_name(path); break;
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
