// A PulseAudio server of a test's own, with a source fed through a pipe, and the helpers
// that make spoken audio for it (espeak-ng and sox).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// Runs a separate pulseaudio process whose config, socket, log and fifo sit in one folder given by
// the test. The constructor writes the config, starts the process and waits for its socket and
// fifo to appear. A test then checks ready(), connects to address() and feeds raw samples into
// fifo(). The free functions check for programs, run shell commands and load raw sample files.
extern char** environ;

namespace quillmoth::testing {

namespace fs = std::filesystem;

inline bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives the raw status from std::system, where 0 is success; on Linux an exit code of 1 comes back
// as 256.
inline int run(const std::string& command) { return std::system(command.c_str()); }

// A Pulse server of the test's own: its runtime folder, socket and pipe source, stopped
// with the test.
class PulseServer {
 public:
  explicit PulseServer(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "home");
    // The temporary stream closes at the end of this statement, so the config is on disk before
    // the server starts. The fifo's format takes 48000 * 2 channels * 2 bytes = 192000 bytes for
    // one second of sound.
    std::ofstream(dir / "pa.conf") << "load-module module-native-protocol-unix socket=" << (dir / "native").string()
                                   << " auth-anonymous=1\n"
                                   << "load-module module-null-sink sink_name=quiet\n"
                                   << "load-module module-pipe-source source_name=speech file="
                                   << (dir / "src.fifo").string()
                                   << " format=s16le rate=48000 channels=2 source_properties=device.description=SpeechPipe\n"
                                   << "set-default-source speech\n";
    const std::string runtime = "XDG_RUNTIME_DIR=" + (dir / "run").string();
    const std::string home = "HOME=" + (dir / "home").string();
    std::vector<std::string> env_text = {runtime, home, "PATH=/usr/bin:/bin"};
    // These pointers refer into env_text, which must stay alive and unchanged until the spawn
    // call. The server gets just these three variables, not the test's own environment.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const std::string conf = (dir / "pa.conf").string();
    const std::string log = (dir / "pa.log").string();
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                                     "-F", conf, "--log-target=file:" + log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), env.data()) != 0) pid_ = 0;
    // Waits at most about 100 * 50 ms = 5 s and reports nothing on timeout, so the caller has to
    // ask ready().
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~PulseServer() {
    // A pid of 0 must not reach kill, which would signal the test's own process group.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return fs::exists(dir_ / "native") && fs::exists(dir_ / "src.fifo"); }
  std::string address() const { return "unix:" + (dir_ / "native").string(); }
  fs::path fifo() const { return dir_ / "src.fifo"; }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
};

// Copies bytes as they are, in the machine's byte order and with no header skipped. An odd last
// byte is dropped: 5 bytes give 2 samples. An unreadable file gives an empty vector.
inline std::vector<std::int16_t> read_samples(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

}  // namespace quillmoth::testing
