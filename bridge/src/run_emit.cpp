#include "run_emit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cache_dir.h"
#include "command_line.h"
#include "inbox_event.h"
#include "program_folder.h"
#include "task_title.h"
#include "text.h"

namespace quillmoth::bridge {
namespace {

constexpr std::string_view kPrefix = "quillmoth-bridge: ";

// Grok's stop at a closed channel or shutdown is not the end of a task: answer and
// leave no event.
bool is_grok_shutdown_stop(std::string_view source, std::string_view hook, const Json& event) {
  if (source != "grok-cli" || hook.size() != 4 || ascii_lower(hook) != "stop") return false;
  auto reason = event.find("reason");
  if (reason == event.end() || !reason->is_string()) return false;
  const auto& text = reason->get_ref<const std::string&>();
  return text == "channel_closed" || text == "shutdown";
}

std::string hook_event_name(const Json& event) {
  auto it = event.find("hook_event_name");
  if (it == event.end()) it = event.find("hookEventName");
  if (it != event.end() && it->is_string()) return it->get<std::string>();
  return {};
}

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody is listening; nothing more can be done
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lines on standard error are text for the agent's log: a parser message quoting the
// byte it stopped at (the first byte of a byte-order mark, say) or a folder name from
// the environment must not make them invalid UTF-8.
void write_line(int fd, std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text);
  line = to_valid_utf8(line);
  line.push_back('\n');
  write_fd(fd, line);
}

// A closed standard output or error would let the next file opened take its number,
// and the answer would land in that file. Park such numbers on /dev/null.
void keep_output_streams_open() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

}  // namespace

std::expected<std::string, std::string> read_payload_text(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxPayloadBytes) {
      return std::unexpected("stdin payload is larger than " + std::to_string(kMaxPayloadBytes) + " bytes");
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<Json, std::string> parse_payload(std::string_view text) {
  text = strip_leading_boms(trim_white_space(text));
  if (text.empty()) return Json::object();
  auto value = parse_json_text(text);
  if (!value) return std::unexpected("stdin json: " + value.error());
  if (!value->is_object()) return std::unexpected(std::string("stdin json must be an object"));
  return std::move(*value);
}

std::expected<EmitOutput, std::string> run_emit(std::span<const std::string> args, int stdin_fd,
                                                const Clock& clock, std::string_view invoked) {
  auto cmd = parse_command_line(args);
  if (!cmd) return std::unexpected(cmd.error());
  // Both words are written into the event as text.
  if (!is_valid_utf8(cmd->source) || (cmd->event_type && !is_valid_utf8(*cmd->event_type))) {
    return std::unexpected(std::string("--source and --event must be valid UTF-8"));
  }

  auto text = read_payload_text(stdin_fd);
  if (!text) return std::unexpected(text.error());
  auto payload = parse_payload(*text);
  if (!payload) return std::unexpected(payload.error());
  text->clear();
  text->shrink_to_fit();
  // The payload is read first: an agent still writing it must not meet a closed pipe.
  if (auto refused = program_folder_refusal(invoked)) return std::unexpected(*refused);

  // Grok's hooks arrive through Cursor's configuration but carry "hookEventName".
  std::string source = cmd->source;
  if (source == "cursor" && payload->contains("hookEventName")) source = "grok-cli";

  const auto title = derive_task_title(*payload, source);
  const Json event = build_inbox_event(*payload, source, cmd->event_type, title, clock);
  const std::string hook = hook_event_name(event);

  if (is_grok_shutdown_stop(source, hook, event)) return EmitOutput{{}, "{}"};

  const BridgeCacheDir cache = bridge_cache_dir();
  if (cache.refused) return std::unexpected("the application folder " + cache.default_directory + " is not used: " + *cache.refused);
  std::string said;
  if (cache.warning) said = std::string(kPrefix) + *cache.warning + "\n";
  auto path = publish_inbox_event(event, cache.directory, clock);
  if (!path && cache.directory != cache.default_directory) {
    // The application falls back to its own folder when it cannot make its sub-folders
    // in the chosen one; the event goes where it then reads.
    said.append(kPrefix).append("cannot write to ").append(cache.directory).append(" (").append(path.error());
    said.append("); using the application folder\n");
    path = publish_inbox_event(event, cache.default_directory, clock);
  }
  if (!path) return std::unexpected(said.empty() ? path.error() : said.substr(kPrefix.size()) + std::string(kPrefix) + path.error());
  return EmitOutput{said + std::string(kPrefix) + "wrote " + *path, std::string(hook_answer(source, hook))};
}

int bridge_main(int argc, char** argv) {
  keep_output_streams_open();
  // An agent that stops reading before the answer must not turn a delivered event into
  // a death by signal; the failed write is simply dropped.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  std::expected<EmitOutput, std::string> result;
  try {
    result = run_emit(args, STDIN_FILENO, system_clock(), argc > 0 && argv[0] ? argv[0] : "");
  } catch (const std::exception& e) {  // out of memory, mostly: still one line and status 1
    result = std::unexpected(std::string(e.what()));
  }
  if (!result) {
    write_line(STDERR_FILENO, kPrefix, result.error());
    return 1;
  }
  if (!result->stderr_line.empty()) write_line(STDERR_FILENO, {}, result->stderr_line);
  write_line(STDOUT_FILENO, {}, result->answer);
  return 0;
}

}  // namespace quillmoth::bridge
