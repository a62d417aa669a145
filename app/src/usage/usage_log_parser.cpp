#include "usage/usage_log_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/agent_log_line_limit.h"
#include "base/util/regular_file_read.h"
#include "base/util/unique_fd.h"
#include "base/util/json_types.h"
#include "base/util/result.h"
#include "base/util/utf8.h"
#include "usage/codex_line_fields.h"
#include "usage/usage_time.h"

namespace quillmoth {
namespace {

// A token count: a positive whole number that fits, else 0 (missing, negative, a
// fraction, another type).
int64_t token_value(const SortedJson& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > 0 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    return i > 0 ? i : 0;
  }
  return 0;
}

int64_t token_value(const SortedJson& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it == obj.end() ? 0 : token_value(*it);
}

std::optional<int64_t> signed_integer(const SortedJson& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> signed_integer(const SortedJson* v) { return v ? signed_integer(*v) : std::nullopt; }

const SortedJson* member(const SortedJson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const SortedJson& obj, const char* key) {
  const SortedJson* v = member(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
  return r;
}

// The session id at the end of a rollout file name, when it has the 36-character form.
std::optional<std::string> session_from_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.ends_with(".zst")) name.resize(name.size() - 4);
  if (!name.ends_with(".jsonl")) return std::nullopt;
  name.resize(name.size() - 6);
  if (name.size() < 36) return std::nullopt;
  std::string_view tail = std::string_view(name).substr(name.size() - 36);
  if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) return std::nullopt;
  if (std::count(tail.begin(), tail.end(), '-') != 4) return std::nullopt;
  return std::string(tail);
}

struct TokenCounts {
  int64_t input = 0;
  int64_t cached_input = 0;
  int64_t output = 0;
  int64_t reasoning = 0;
  int64_t total = 0;
};

// A record read from an agent's own log: exact, with its id as the external event id.
UsageRecord exact_record(std::string id, TaskSource source, std::optional<std::string> session,
                         std::optional<std::string> model, const std::string& occurred_at,
                         std::string local_date, const TokenCounts& tokens, const char* method) {
  UsageRecord r;
  r.id = std::move(id);
  r.source = source;
  r.external_event_id = r.id;
  r.session_id = std::move(session);
  r.model = std::move(model);
  r.occurred_at = occurred_at;
  r.local_date = std::move(local_date);
  r.input_tokens = tokens.input;
  r.cached_input_tokens = tokens.cached_input;
  r.output_tokens = tokens.output;
  r.reasoning_tokens = tokens.reasoning;
  r.total_tokens = tokens.total;
  r.collection_method = method;
  r.accuracy = "exact";
  return r;
}

bool contains(std::string_view text, std::string_view word) {
  return ::memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
}

// Whether `line` holds one of the words that mark a line worth parsing. One pass over
// the line instead of one search per word: four of the words have an underscore, found
// with memchr and checked in place; the other two start with "model c". (A plain search
// for a word stops at each byte equal to its first letter, which in JSON and prose is
// most bytes.)
bool has_usage_word(std::string_view line) {
  static constexpr struct {
    std::string_view word;
    std::size_t underscore;
  } kUnderscoreWords[] = {{"token_count", 5}, {"turn_context", 4}, {"task_started", 4},
                          {"shell.turn.inference_done", 20}};
  const char* data = line.data();
  const std::size_t n = line.size();
  for (const void* hit = std::memchr(data, '_', n); hit;) {
    const auto q = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    for (const auto& w : kUnderscoreWords) {
      if (q >= w.underscore && line.substr(q - w.underscore).starts_with(w.word)) return true;
    }
    hit = q + 1 < n ? std::memchr(data + q + 1, '_', n - q - 1) : nullptr;
  }
  static constexpr std::string_view kModelPrefix = "model c";
  for (std::size_t from = 0; from < n;) {
    const void* hit = ::memmem(data + from, n - from, kModelPrefix.data(), kModelPrefix.size());
    if (!hit) break;
    const std::string_view rest = line.substr(static_cast<std::size_t>(static_cast<const char*>(hit) - data));
    if (rest.starts_with("model changed") || rest.starts_with("model catalog: notifying clients")) return true;
    from = static_cast<std::size_t>(rest.data() - data) + 1;
  }
  return false;
}

bool passes_cheap_filters(std::string_view line, TaskSource source) {
  if (source == TaskSource::codex) {
    static constexpr std::string_view kPayload = "\"payload\"";
    if (const void* p = ::memmem(line.data(), line.size(), kPayload.data(), kPayload.size())) {
      std::string_view before = line.substr(0, static_cast<std::size_t>(static_cast<const char*>(p) - line.data()));
      if (contains(before, "\"response_item\"") || contains(before, "\"token_usage_record\"")) return false;
    }
  }
  return has_usage_word(line);
}

class LineHandler {
 public:
  LineHandler(const std::filesystem::path& path, TaskSource source, UsageCursor& cursor,
              std::vector<UsageRecord>& out)
      : path_(path), source_(source), cursor_(cursor), out_(out) {}

  void handle(std::string_view line) {
    if (!passes_cheap_filters(line, source_)) return;
    if (source_ == TaskSource::codex) {
      if (auto fields = read_codex_line_fields(line)) codex(*fields);
      return;
    }
    SortedJson doc = SortedJson::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    grok(doc);
  }

 private:
  void codex(CodexLineFields& f) {
    if (f.type == "turn_context" && f.has_payload && f.payload_model) cursor_.model = *f.payload_model;
    if (f.type == "event_msg" && f.payload_type == "task_started") cursor_.last_total.reset();
    if (f.type != "event_msg" || f.payload_type != "token_count") return;
    if (!f.info_is_object || !f.has_last_usage || !f.timestamp) return;
    const std::string& timestamp = *f.timestamp;

    int64_t input = token_value(f.input_tokens);
    int64_t output = token_value(f.output_tokens);
    auto reported = signed_integer(f.total_tokens);
    int64_t total = reported ? *reported : add_saturating(input, output);
    if (total <= 0) return;

    std::optional<std::string> session;
    if (f.has_session_id) session = std::move(f.session_id);
    else session = std::move(f.thread_id);
    auto local_date = usage_local_date(timestamp);
    if (!local_date) return;
    if (!session) session = session_from_file_name(path_);

    UsageRecord r = exact_record(
        fmt::format("codex:{}:{}", session ? *session : "unknown", timestamp), TaskSource::codex, session,
        f.info_model ? f.info_model : cursor_.model, timestamp, *local_date,
        {input, token_value(f.cached_input_tokens), output, token_value(f.reasoning_output_tokens), total},
        "codex-rollout");

    if (f.total_usage) {
      CodexUsageTotal& total_now = *f.total_usage;
      if (cursor_.last_total && cursor_.last_total->second == total_now) {
        if (cursor_.last_total->first != r.id) cursor_.superseded.push_back(std::move(r));
        return;
      }
      cursor_.last_total = std::make_pair(r.id, std::move(total_now));
    }
    out_.push_back(std::move(r));
  }

  void grok(const SortedJson& doc) {
    auto msg = text_member(doc, "msg");
    const SortedJson* ctx = member(doc, "ctx");
    if (msg == "model catalog: notifying clients" && ctx) {
      if (auto m = text_member(*ctx, "current_model_id")) cursor_.model = *m;
    } else if (msg == "model changed" && ctx) {
      if (auto m = text_member(*ctx, "model")) cursor_.model = *m;
    }
    auto ts = text_member(doc, "ts");
    if (msg != "shell.turn.inference_done" || !ctx || !ts) return;
    int64_t prompt = token_value(*ctx, "prompt_tokens");
    int64_t completion = token_value(*ctx, "completion_tokens");
    int64_t total = add_saturating(prompt, completion);
    if (total <= 0) return;
    auto sid = text_member(doc, "sid");
    int64_t loop = -1;
    if (auto li = signed_integer(member(*ctx, "loop_index"))) loop = *li;
    auto local_date = usage_local_date(*ts);
    if (!local_date) return;
    auto m = text_member(*ctx, "model");
    UsageRecord r = exact_record(
        fmt::format("grok:{}:{}:{}", sid ? *sid : "unknown", *ts, loop), TaskSource::grok_cli, sid,
        m ? m : cursor_.model, *ts, *local_date,
        {prompt, token_value(*ctx, "cached_prompt_tokens"), completion, token_value(*ctx, "reasoning_tokens"), total},
        "grok-unified-log");
    out_.push_back(std::move(r));
  }

  const std::filesystem::path& path_;
  TaskSource source_;
  UsageCursor& cursor_;
  std::vector<UsageRecord>& out_;
};

// Reads what is there, retrying when a signal interrupts; 0 at the end of the file.
Result<size_t> read_some(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::from_errno(errno, {}, ErrnoWords::numbered));
  }
}

// Splits a byte stream into lines inside one buffer: the bytes are read or decompressed
// straight into space(), whole lines are handled where they lie, and only an unfinished
// line is moved to the front. The buffer grows while one line fills it.
class LineSplitter {
 public:
  LineSplitter(LineHandler& handler, uint64_t& offset, std::vector<char>& buffer)
      : handler_(handler), offset_(offset), buf_(buffer) {
    if (buf_.size() < kBufferSize) buf_.resize(kBufferSize);
  }

  // Where the next bytes go: at least kMinSpace of them.
  std::span<char> space() {
    if (buf_.size() - filled_ < kMinSpace) buf_.resize(buf_.size() * 2);
    return {buf_.data() + filled_, buf_.size() - filled_};
  }

  // Starts inside a line too long to keep (resumes_inside_line): its rest is skipped.
  void skip_to_line_end() { skipping_ = true; }

  // Takes `n` bytes written into space(); false when a line is not valid UTF-8.
  bool commit(size_t n) {
    const char* data = buf_.data();
    size_t start = 0;
    size_t search = filled_;  // the bytes before hold no line break
    filled_ += n;
    while (search < filled_) {
      const void* nl = std::memchr(data + search, '\n', filled_ - search);
      if (!nl) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      if (skipping_) {
        offset_ += end - start;
        skipping_ = false;
      } else if (end - start > kMaxAgentLogLineBytes) {
        offset_ += end - start;  // gone past unread
      } else if (!take(std::string_view(data + start, end - start))) {
        return false;
      }
      start = search = end;
    }
    // The unfinished rest: bytes of a line being skipped go by now, and so does a line
    // that has grown past the bound, so that no line is gathered beyond it.
    if (skipping_ || filled_ - start > kMaxAgentLogLineBytes) {
      offset_ += filled_ - start;
      skipping_ = true;
      start = filled_;
    }
    if (start > 0) {
      std::memmove(buf_.data(), data + start, filled_ - start);
      filled_ -= start;
    }
    return true;
  }

  // The unfinished last line; read only for compressed files.
  bool finish_last_line() {
    if (filled_ == 0) return true;
    bool ok = take(std::string_view(buf_.data(), filled_));
    filled_ = 0;
    return ok;
  }

 private:
  static constexpr size_t kBufferSize = 128 * 1024;
  static constexpr size_t kMinSpace = 16 * 1024;

  bool take(std::string_view line) {
    if (!utf8::is_valid(line)) return false;
    offset_ += line.size();
    handler_.handle(line);
    return true;
  }
  LineHandler& handler_;
  uint64_t& offset_;
  std::vector<char>& buf_;
  size_t filled_ = 0;
  bool skipping_ = false;  // inside a line past the bound: its bytes go by unread
};

// The reading buffers of this thread, kept between files; one that a very long line
// grew is given back.
struct ReadBuffers {
  std::vector<char> lines;
  std::vector<char> packed;
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> decoder{nullptr, ZSTD_freeDStream};
};
constexpr size_t kKeptBufferBytes = 4 * 1024 * 1024;

ReadBuffers& thread_read_buffers() {
  thread_local ReadBuffers buffers;
  return buffers;
}

void trim_read_buffers(ReadBuffers& b) {
  if (b.lines.size() > kKeptBufferBytes) std::vector<char>().swap(b.lines);
}

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

}  // namespace

CodexUsageTotal::CodexUsageTotal(const SortedJson& total) {
  std::size_t usual = 0;
  for (std::size_t k = 0; k < counts_.size() && total.is_object(); ++k) {
    auto it = total.find(std::string(kKeys[k]));
    if (it == total.end()) continue;
    auto n = signed_integer(*it);
    if (!n) break;
    counts_[k] = *n;
    present_ |= static_cast<std::uint8_t>(1u << k);
    ++usual;
  }
  if (total.is_object() && usual == total.size()) return;
  counts_ = {};
  present_ = 0;
  other_ = total.dump();
}

Result<ParsedUsage> parse_usage_log_lines(const std::filesystem::path& path, TaskSource source,
                                          UsageCursor cursor) {
  // An agent's log: only a regular file, opened without waiting (a named pipe in its
  // place must not hold the collector).
  auto opened = open_regular_file(path);
  if (!opened) {
    const FileReadError& e = opened.error();
    return fail(read_failure(e, {}, ErrnoWords::numbered));
  }
  UniqueFd file = std::move(opened->fd);
  const bool compressed = path.extension() == ".zst";
  if (compressed) cursor = UsageCursor{};
  // A read from the start needs neither the size nor a seek (a repair reads every file so).
  if (cursor.offset > 0) {
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return fail(Error::from_errno(errno, {}, ErrnoWords::numbered));
    if (static_cast<uint64_t>(st.st_size) < cursor.offset) cursor = UsageCursor{};
    if (::lseek(file.get(), static_cast<off_t>(cursor.offset), SEEK_SET) < 0) return fail(Error::from_errno(errno, {}, ErrnoWords::numbered));
  }

  ParsedUsage result;
  LineHandler handler(path, source, cursor, result.records);
  ReadBuffers& buffers = thread_read_buffers();
  struct Trim {
    ReadBuffers& b;
    ~Trim() { trim_read_buffers(b); }
  } trim{buffers};
  LineSplitter splitter(handler, cursor.offset, buffers.lines);

  if (!compressed) {
    if (resumes_inside_line(file.get(), cursor.offset)) splitter.skip_to_line_end();
    for (;;) {
      std::span<char> room = splitter.space();
      auto got = read_some(file.get(), room.data(), room.size());
      if (!got) return std::unexpected(got.error());
      size_t n = *got;
      if (n == 0) break;
      if (!splitter.commit(n)) return fail(kInvalidUtf8);
    }
  } else {
    if (!buffers.decoder) buffers.decoder.reset(ZSTD_createDStream());
    ZSTD_DStream* ds = buffers.decoder.get();
    if (!ds) return fail("zstd decoder could not be created");
    ZSTD_initDStream(ds);
    if (buffers.packed.size() < ZSTD_DStreamInSize()) buffers.packed.resize(ZSTD_DStreamInSize());
    char* in = buffers.packed.data();
    size_t last_hint = 0;
    for (;;) {
      auto got = read_some(file.get(), in, buffers.packed.size());
      if (!got) return std::unexpected(got.error());
      size_t n = *got;
      if (n == 0) break;
      ZSTD_inBuffer input{in, n, 0};
      while (input.pos < input.size) {
        std::span<char> room = splitter.space();
        ZSTD_outBuffer output{room.data(), room.size(), 0};
        size_t hint = ZSTD_decompressStream(ds, &output, &input);
        if (ZSTD_isError(hint)) return fail(ZSTD_getErrorName(hint));
        last_hint = hint;
        if (!splitter.commit(output.pos)) return fail(kInvalidUtf8);
      }
      // Flush what the decoder still holds for this input.
      for (;;) {
        std::span<char> room = splitter.space();
        ZSTD_outBuffer output{room.data(), room.size(), 0};
        ZSTD_inBuffer none{nullptr, 0, 0};
        size_t hint = ZSTD_decompressStream(ds, &output, &none);
        if (ZSTD_isError(hint)) return fail(ZSTD_getErrorName(hint));
        // Once a frame has ended, an empty call only announces the next frame's header.
        if (output.pos > 0) last_hint = hint;
        if (!splitter.commit(output.pos)) return fail(kInvalidUtf8);
        if (output.pos < output.size) break;
      }
    }
    if (last_hint != 0) return fail("incomplete zstd frame");
    if (!splitter.finish_last_line()) return fail(kInvalidUtf8);
  }
  result.cursor = std::move(cursor);
  return result;
}

bool is_rollout_name(std::string_view name) {
  return name.starts_with("rollout-") && (name.ends_with(".jsonl") || name.ends_with(".jsonl.zst"));
}

std::string_view rollout_session_of_path(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".zst")) name.remove_suffix(4);
  if (!name.ends_with(".jsonl")) return {};
  name.remove_suffix(6);
  return name.size() >= 36 ? name.substr(name.size() - 36) : std::string_view();
}

bool is_rollout_file_name(const std::filesystem::path& path) { return is_rollout_name(path.filename().native()); }

bool is_rollout_file(const std::filesystem::path& path) {
  // The name first: it costs no system call.
  if (!is_rollout_file_name(path)) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<TaskSource> usage_log_source(const std::filesystem::path& path) {
  if (is_rollout_file(path)) return TaskSource::codex;
  if (path.filename() == "unified.jsonl" && path.parent_path().filename() == "logs") return TaskSource::grok_cli;
  return std::nullopt;
}

std::optional<std::string> usage_file_fingerprint(const std::filesystem::path& path) {
  if (path.extension() != ".zst") return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto nanos = file_time_nanos_text(st.st_mtim);
  if (!nanos) return std::nullopt;
  return fmt::format("dedup-v1:{}:{}", static_cast<uint64_t>(st.st_size), *nanos);
}

std::string usage_path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (utf8::is_valid(raw)) return raw;
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0xC2 && c <= 0xF4) {
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + want <= raw.size() && utf8::is_valid(std::string_view(raw).substr(i, want))) len = want;
      else len = 0;
    } else if (c >= 0x80) {
      len = 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace quillmoth
