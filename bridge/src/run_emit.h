// One hook call from start to end: the command line, the payload on standard input,
// the event file in the inbox and the answer the agent waits for.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "base/hook_payload_limit.h"
#include "clock.h"
#include "json_text.h"

namespace quillmoth::bridge {

// The largest payload read from standard input. Hook payloads are a few kilobytes; a
// bigger input is refused rather than held in memory.
inline constexpr std::size_t kMaxPayloadBytes = quillmoth::kMaxHookPayloadBytes;

// What a successful run prints: the lines for standard error (empty when none; a note
// about a settings file set aside comes before the "wrote" line) and the answer line for
// standard output, both without a final line break.
struct EmitOutput {
  std::string stderr_line;
  std::string answer;
};

// Reads `fd` to its end. Fails with "stream did not contain valid UTF-8", the system's
// description of a read failure, or a size error beyond kMaxPayloadBytes.
std::expected<std::string, std::string> read_payload_text(int fd);

// Turns payload text into the payload object: white space trimmed, leading byte-order
// marks removed, empty text is {}; else "stdin json: <parser message>" or
// "stdin json must be an object".
std::expected<Json, std::string> parse_payload(std::string_view text);

// Performs the run for the arguments after the program name, reading the payload from
// `stdin_fd` only once the command line is good. Before it writes or makes anything it
// judges where the program was started from (program_folder_refusal, with `invoked`,
// the program's argv[0]). Returns what to print, or the error text (without the program
// prefix).
std::expected<EmitOutput, std::string> run_emit(std::span<const std::string> args, int stdin_fd,
                                                const Clock& clock, std::string_view invoked = {});

// The program: runs run_emit on the process's arguments and standard input, prints,
// and returns the exit status (0 on success, 1 after one error line on standard error).
int bridge_main(int argc, char** argv);

}  // namespace quillmoth::bridge
