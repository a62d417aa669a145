// An X server of the test's own with several real monitors, each on an output of its own,
// as two screens plugged into one machine give: TigerVNC's Xvnc, whose outputs a VNC client
// lays out (Xvfb has a single output, and a monitor made on it without one is listed by
// neither GDK nor the window managers that take their monitors from GDK). The layout is
// asked for once, over the server's local socket, before the test opens the display. The
// server ends with the object, or once its last client has gone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "own_xvfb.h"


namespace quillmoth::testing {

class OwnXvnc {
 public:
  struct Monitor {
    int x, y, width, height;
  };

  // `monitors` side by side or stacked, together filling a screen of width x height. Waits
  // up to 10 s for the server and its layout; name() is empty when either failed.
  OwnXvnc(int width, int height, const std::vector<Monitor>& monitors) {
    char dir[] = "/tmp/quillmoth-xvnc-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    socket_ = dir_ + "/rfb";
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
    const char* argv[] = {"Xtigervnc", "-displayfd", "3", "-geometry", geometry.c_str(), "-depth", "24",
                          "-SecurityTypes", "None", "-rfbport", "-1", "-rfbunixpath", socket_.c_str(),
                          "-nolisten", "tcp", "-terminate", "+extension", "RECORD", nullptr};
    const std::string display = start_x_server(argv, pid_);
    if (!display.empty() && lay_out(width, height, monitors)) name_ = display;
    // The socket served the layout only; the object is often left to the program's end.
    ::unlink(socket_.c_str());
    ::rmdir(dir_.c_str());
  }
  ~OwnXvnc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OwnXvnc(const OwnXvnc&) = delete;
  OwnXvnc& operator=(const OwnXvnc&) = delete;

  const std::string& name() const { return name_; }

 private:
  // The RFB handshake without security, then the desktop's layout, one screen a monitor;
  // Xvnc makes an output for each. Its answer is not awaited: the monitors are read back.
  bool lay_out(int width, int height, const std::vector<Monitor>& monitors) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    // The VNC side may start listening a moment after the X side named its display.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        fd = -1;
        ::usleep(50'000);
      }
    }
    if (fd < 0) return false;
    bool ok = true;
    auto read_n = [&](std::size_t n) {
      std::string got;
      while (ok && got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        if (::poll(&p, 1, 5'000) <= 0) return ok = false, got;
        const ssize_t r = ::read(fd, buf, std::min(sizeof(buf), n - got.size()));
        if (r <= 0) return ok = false, got;
        got.append(buf, static_cast<std::size_t>(r));
      }
      return got;
    };
    auto send = [&](const std::string& bytes) {
      if (ok) ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    };
    auto u16 = [](std::string& out, unsigned v) { out += char(v >> 8), out += char(v & 0xff); };
    auto u32 = [&](std::string& out, std::uint32_t v) { u16(out, v >> 16), u16(out, v & 0xffff); };
    ok = ok && read_n(12).starts_with("RFB ");
    send("RFB 003.008\n");
    const std::string types = read_n(1);
    ok = ok && read_n(static_cast<unsigned char>(types.empty() ? 0 : types[0])).find('\x01') != std::string::npos;
    send(std::string(1, '\x01'));                      // no security
    ok = ok && read_n(4) == std::string(4, '\0');      // accepted
    send(std::string(1, '\x01'));                      // shared
    const std::string init = read_n(24);
    if (ok) {
      const unsigned char* n = reinterpret_cast<const unsigned char*>(init.data()) + 20;
      read_n((std::size_t{n[0]} << 24) | (n[1] << 16) | (n[2] << 8) | n[3]);  // the desktop's name
    }
    std::string encodings{'\x02', '\0'};
    u16(encodings, 1);
    u32(encodings, static_cast<std::uint32_t>(-308));  // the extended desktop size
    send(encodings);
    std::string layout{static_cast<char>(251), '\0'};
    u16(layout, static_cast<unsigned>(width));
    u16(layout, static_cast<unsigned>(height));
    layout += static_cast<char>(monitors.size());
    layout += '\0';
    std::uint32_t id = 1;
    for (const Monitor& m : monitors) {
      u32(layout, id++);
      for (int v : {m.x, m.y, m.width, m.height}) u16(layout, static_cast<unsigned>(v));
      u32(layout, 0);
    }
    send(layout);
    // The server's reply to the layout comes as a framebuffer update: asked for and read,
    // so that the layout is in force before the connection closes.
    std::string update{'\x03', '\x01'};
    for (int v : {0, 0, width, height}) u16(update, static_cast<unsigned>(v));
    send(update);
    if (ok) read_n(1);
    ::close(fd);
    return ok;
  }

  pid_t pid_ = 0;
  std::string dir_, socket_, name_;
};

}  // namespace quillmoth::testing
