/*
 * Pins down how Error behaves at compile time and at run time. The static assertions fail the
 * build if an Error starts to convert to or from strings, join with them or offer string searches.
 * The tests then follow an error from its system number, through added context and fail(), to JSON
 * and back, checking at each stage that the kind survives along with the text.
 */
#include "base/util/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/util/errno_text.h"
#include "base/util/error_json.h"

namespace quillmoth {
namespace {

// An error is never built or joined as a string by accident: only the deliberate forms
// compile.
template <class A, class B>
concept Joinable = requires(const A& a, const B& b) { a + b; };
// Joinable is false when no operator+ accepts the pair, so adding such an operator, or an implicit
// conversion that enables one, stops the build here.
static_assert(!Joinable<const char*, Error>);
static_assert(!Joinable<Error, const char*>);
static_assert(!Joinable<std::string, Error>);
static_assert(!Joinable<Error, std::string>);
// The constructor from std::string is explicit: implicit conversion is ruled out here, while
// direct construction still has to work, as asserted below.
static_assert(!std::is_convertible_v<std::string, Error>);
static_assert(!std::is_convertible_v<const std::string&, Error>);
static_assert(std::is_constructible_v<Error, std::string>);
static_assert(!std::is_convertible_v<const Error&, const std::string&>);
static_assert(!std::is_convertible_v<const Error&, std::string>);
// Nor is it read by its words: a caller decides by its kind.
template <class E>
concept ReadByWords = requires(const E& e) { e.find("x"); } || requires(const E& e) { e.starts_with("x"); } ||
                      requires(const E& e) { e.contains("x"); };
static_assert(!ReadByWords<Error>);
static_assert(!std::is_convertible_v<const Error&, std::string_view>);

TEST(Error, KindOfTheSystemsErrorNumber) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::not_found}, {ENOTDIR, ErrorKind::not_found}, {EACCES, ErrorKind::refused},
      {EPERM, ErrorKind::refused},    {EROFS, ErrorKind::refused},     {ENOSPC, ErrorKind::no_space},
      {EDQUOT, ErrorKind::no_space},  {EBUSY, ErrorKind::busy},        {EAGAIN, ErrorKind::busy},
      {EWOULDBLOCK, ErrorKind::busy}, {EIO, ErrorKind::io},            {EINVAL, ErrorKind::io},
      {ELOOP, ErrorKind::io},
  };
  // Called without words, from_errno uses ErrnoWords::system, which is why the text must equal
  // errno_text.
  for (const auto& c : cases) {
    Error e = Error::from_errno(c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(e.text(), errno_text(c.err)) << c.err;
  }
  // Comparing an Error with a literal looks at the text alone, so the kind needs checks of its
  // own.
  EXPECT_EQ(Error::from_errno(ENOENT, "cannot open /x: "), "cannot open /x: No such file or directory");
  EXPECT_EQ(Error::from_errno(EACCES, "无法读取 a：", ErrnoWords::numbered).text(),
            "无法读取 a：Permission denied (os error 13)");
  EXPECT_EQ(Error::from_errno(EACCES, {}, ErrnoWords::numbered).kind(), ErrorKind::refused);
  EXPECT_EQ(Error::from_errno(ENOSPC, {}, ErrnoWords::chinese).text(), "磁盘空间不足");
  EXPECT_EQ(Error::from_errno(ENOSPC, {}, ErrnoWords::chinese).kind(), ErrorKind::no_space);
  // A file system call's code reads as its number; another category's as its own message.
  const Error code = Error::from_errno(std::make_error_code(std::errc::no_such_file_or_directory), "x: ");
  EXPECT_EQ(code.text(), "x: No such file or directory");
  EXPECT_EQ(code.kind(), ErrorKind::not_found);
  // A future_errc code belongs to neither the system nor the generic category, so its number must
  // not be looked up as an errno; it keeps its own message and gets kind io.
  const Error future = Error::from_errno(std::make_error_code(std::future_errc::no_state));
  EXPECT_EQ(future.text(), std::make_error_code(std::future_errc::no_state).message());
  EXPECT_EQ(future.kind(), ErrorKind::io);
}

TEST(Error, ContextAndPassingOnKeepTheKind) {
  Error cause = Error::from_errno(EACCES);
  Error longer = cause.with_context("无法创建缓存目录：");
  // The prefix goes before the cause's text, and the kind refused, which came from EACCES, is
  // carried over.
  EXPECT_EQ(longer, "无法创建缓存目录：Permission denied");
  EXPECT_EQ(longer.kind(), ErrorKind::refused);
  Status passed = fail(longer);
  EXPECT_EQ(passed.error().kind(), ErrorKind::refused);
  // This overload takes only the kind from the cause; the new message replaces the old text
  // entirely.
  EXPECT_EQ(fail(cause, "另一句话").error().kind(), ErrorKind::refused);
  EXPECT_EQ(fail("一句话").error().kind(), ErrorKind::other);
  EXPECT_EQ(fail(std::string("一句话")).error().kind(), ErrorKind::other);
}

TEST(Error, CrossesToThePageAsKindAndText) {
  // Going through kErrorKinds gives each listed kind a round trip, which fails if two kinds share
  // a word or the reader does not know one.
  for (ErrorKind k : kErrorKinds) {
    Error e("文本", k);
    OrderedJson j = error_json(e);
    // The doubled braces are fmt's escape for single ones. The comparison is of the whole dump, so
    // it also fixes the key order, kind before text.
    EXPECT_EQ(j.dump(), fmt::format(R"({{"kind":"{}","text":"文本"}})", error_kind_word(k)));
    Error back = error_from_json(j);
    EXPECT_EQ(back.kind(), k);
    EXPECT_EQ(back, "文本");
  }
  // Input that is not the expected object still gives an Error: a bare string becomes the text, an
  // unknown kind word falls back to other, and the number 42 reads as "42".
  EXPECT_EQ(error_from_json(OrderedJson("plain")).kind(), ErrorKind::other);
  EXPECT_EQ(error_from_json(OrderedJson("plain")), "plain");
  EXPECT_EQ(error_from_json(OrderedJson{{"kind", "later_word"}, {"text", "t"}}).kind(), ErrorKind::other);
  EXPECT_EQ(error_from_json(OrderedJson(42)), "42");
}

}  // namespace
}  // namespace quillmoth
