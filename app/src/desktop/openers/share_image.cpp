/*
 * Checks a share image and its proposed file name, then writes it under a name that is still free.
 * save_usage_share_image runs check_share_image first and goes on with the trimmed name it hands
 * back, so nothing touches the disk before a refusal. It then tries the name, numbered names and
 * at last time-stamped ones, and writes through the descriptor of the file it managed to create.
 */
#include "desktop/openers/share_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/util/result.h"
#include "base/util/utf8.h"

namespace quillmoth::openers {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Sets `*len` to the byte length of the white space starting at `i`, and only when it returns
// true.
bool is_space_at(std::string_view s, std::size_t i, std::size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return *len = 1, true;
  // The common multi-byte white space: NBSP, ideographic space, U+2000–U+200A, line separators.
  auto starts = [&](std::string_view seq) { return s.substr(i).starts_with(seq); };
  for (std::string_view seq : {"\xC2\xA0", "\xC2\x85", "\xE3\x80\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE1\x9A\x80"})
    if (starts(seq)) return *len = seq.size(), true;
  // These characters share their first two bytes, so the third decides; the size test keeps that
  // read inside the text.
  if (starts("\xE2\x80") && i + 2 < s.size()) {
    unsigned char t = static_cast<unsigned char>(s[i + 2]);
    if (t >= 0x80 && t <= 0x8A) return *len = 3, true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_space_at(s, 0, &len)) s.remove_prefix(len);
  // From the end: try every sequence length ending there.
  bool again = true;
  while (again && !s.empty()) {
    again = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // `len == n` makes sure the white space reaches exactly to the end. In "x a" a space is
      // found at n = 2, but it is 1 byte long, so the "a" after it is kept.
      if (is_space_at(s, s.size() - n, &len) && len == n) {
        s.remove_suffix(n);
        again = true;
        break;
      }
    }
  }
  return s;
}

bool ends_with_png(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".png";
}

// Creates the file only when nothing is there yet, so no existing file is overwritten.
int create_new(const std::filesystem::path& p) {
  // O_EXCL makes the check and the creation one step, so two saves racing for a name cannot both
  // get it; the loser sees EEXIST.
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

}  // namespace

std::optional<std::string> check_share_image(const std::vector<std::uint8_t>& bytes, std::string_view file_name,
                                             std::string* name_out) {
  // The size test comes first so that memcmp does not read past a short buffer.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return "分享图片不是有效的 PNG 文件。";
  if (bytes.size() > kMaxShareImageBytes) return "分享图片过大，无法保存。";
  std::string_view name = trim(file_name);
  // The strictest path rules on purpose: both slashes separate and "X:" starts a
  // drive, so a name means the same on every system.
  // As paths read it, trailing separators and "." steps name no file: the file-name part
  // of "a.png/" is "a.png", which then is not the whole name.
  std::string_view path = name;
  // "b.png/." loses "/." and becomes "b.png", while "/" ends up empty. "a/.." is left alone, so
  // its last part ".." is refused below.
  while (!path.empty()) {
    if (path.back() == '/' || path.back() == '\\') path.remove_suffix(1);
    else if (path.size() >= 2 && path.back() == '.' && (path[path.size() - 2] == '/' || path[path.size() - 2] == '\\'))
      path.remove_suffix(2);
    else break;
  }
  std::size_t last_sep = path.find_last_of("/\\");
  std::string_view file_part = last_sep == std::string_view::npos ? path : path.substr(last_sep + 1);
  bool has_drive = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
  // "C:b.png" has no separator, so what follows the drive is the file part: "b.png".
  if (has_drive && last_sep == std::string_view::npos) file_part = path.substr(2);
  // The limit of 180 counts bytes, not characters: three Chinese characters take 9 of them.
  if (name.empty() || name.size() > 180 || file_part.empty() || file_part == "." || file_part == ".." ||
      !utf8::is_valid(file_part))
    return "分享图片文件名无效。";
  // A shorter file part means that a folder, a drive or a trailing separator was cut off:
  // "C:b.png" has 7 bytes against 5.
  if (file_part.size() != name.size() || !ends_with_png(name)) return "分享图片文件名必须是纯 PNG 文件名。";
  if (name.find_first_of("\"*/:<>?\\|") != std::string_view::npos) return "分享图片文件名包含无效字符。";
  // Written only on acceptance; after a refusal the caller's string is unchanged.
  if (name_out) *name_out = std::string(name);
  return std::nullopt;
}

Result<std::string> save_usage_share_image(const std::vector<std::uint8_t>& bytes, std::string_view file_name,
                                           const std::optional<std::filesystem::path>& downloads,
                                           const std::filesystem::path& fallback) {
  std::string name;
  if (auto refusal = check_share_image(bytes, file_name, &name)) return fail(*refusal);
  const std::filesystem::path folder = downloads ? *downloads : fallback;
  std::error_code ec;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec, "无法创建下载目录："));

  // The comparison is case-sensitive, so "Report.PNG" stays whole and its second copy is
  // "Report.PNG (2).png".
  const std::string stem = name.ends_with(".png") ? name.substr(0, name.size() - 4) : name;
  std::vector<std::filesystem::path> tries{folder / name};
  for (int n = 2; n <= 999; ++n) tries.push_back(folder / fmt::format("{} ({}).png", stem, n));
  int fd = -1;
  std::filesystem::path target;
  for (const auto& p : tries) {
    fd = create_new(p);
    if (fd >= 0) {
      target = p;
      break;
    }
    // Only a taken name leads to the next try. Other errors, such as a missing permission, would
    // meet each name alike, so they end the save.
    if (errno != EEXIST) return fail(Error::from_errno(errno, "无法保存分享图片："));
  }
  while (fd < 0) {  // every numbered name taken: a time-stamped one, still never overwriting
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    target = folder / fmt::format("{}-{}.png", stem, ms);
    fd = create_new(target);
    if (fd < 0 && errno != EEXIST) return fail(Error::from_errno(errno, "无法保存分享图片："));
    // Lets the clock move on, so the next round gets a new time stamp and thus a new name.
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted
    // by a signal is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error why = Error::from_errno(errno, "无法保存分享图片：");
      ::close(fd);
      return fail(std::move(why));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some write errors show up only when the data is flushed or the file closed, so the path is
  // given back only after both succeed.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(Error::from_errno(errno, "无法保存分享图片："));
  return target.string();
}

}  // namespace quillmoth::openers
