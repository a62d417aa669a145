#include "usage/usage_file_shelf.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillmoth {
namespace {

std::string rollout_path(int n) {
  return fmt::format("/home/someone/.codex/sessions/2025/06/{:02d}/rollout-2025-06-{:02d}T10-00-00-"
                     "0197a1b2-c3d4-7e5f-8a9b-{:012d}.jsonl",
                     n % 28 + 1, n % 28 + 1, n);
}

UsageFileState state_of(int n) {
  UsageFileState s;
  s.cursor.offset = 1000 + static_cast<std::uint64_t>(n);
  if (n % 5 != 0) s.cursor.model = n % 2 ? "gpt-5-codex" : "gpt-5";
  if (n % 3 != 0) {
    const auto total = n % 7 == 1
                           ? nlohmann::json::parse(R"({"input_tokens":1.5,"total_tokens":3})")
                           : nlohmann::json{{"input_tokens", n}, {"output_tokens", 2}, {"total_tokens", n + 2}};
    s.cursor.last_total.emplace(fmt::format("codex:0197a1b2-c3d4-7e5f-8a9b-{:012d}:2025-06-01T10:00:{:02d}.123Z", n, n % 60),
                                CodexUsageTotal(total));
  }
  if (n % 4 != 0) s.read_at = FileStamp{static_cast<std::uint64_t>(n), 7, 8, 1'750'000'000'000'000'000 + n};
  return s;
}

void expect_same(const UsageFileState& got, const UsageFileState& want) {
  EXPECT_EQ(got.cursor.offset, want.cursor.offset);
  EXPECT_EQ(got.bare, want.bare);
  if (want.bare) {
    // Kept bare: how far it was read and its stamp, nothing of the cursor's state.
    EXPECT_FALSE(got.cursor.model);
    EXPECT_FALSE(got.cursor.last_total);
  } else {
    EXPECT_EQ(got.cursor.model, want.cursor.model);
    EXPECT_EQ(got.cursor.last_total, want.cursor.last_total);
  }
  EXPECT_TRUE(got.cursor.superseded.empty());
  EXPECT_EQ(got.read_at, want.read_at);
}

UsageFileState bare_state_of(int n) {
  UsageFileState s = state_of(n);
  s.bare = true;
  return s;
}

// Every part of a file's state comes back as it was put, models, totals of both forms and
// stamps or their absence included; taking it empties the shelf of it, putting it again
// replaces what was there, and a glance or a new stamp leaves the rest untouched.
TEST(UsageFileShelf, GivesBackWhatWasPut) {
  UsageFileShelf shelf;
  for (int n = 0; n < 200; ++n) shelf.put(rollout_path(n), state_of(n));
  ASSERT_EQ(shelf.size(), 200u);
  EXPECT_FALSE(shelf.glance("/elsewhere/rollout.jsonl"));
  EXPECT_FALSE(shelf.take("/elsewhere/rollout.jsonl"));

  auto g = shelf.glance(rollout_path(4));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->offset, 1004u);
  EXPECT_FALSE(g->read_at);
  shelf.restamp(rollout_path(4), FileStamp{1, 2, 3, 4});
  EXPECT_EQ(shelf.glance(rollout_path(4))->read_at, (FileStamp{1, 2, 3, 4}));

  UsageFileState replaced = state_of(9);
  replaced.cursor.superseded.emplace_back();
  shelf.put(rollout_path(8), replaced);
  EXPECT_EQ(shelf.size(), 200u);

  for (int n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    auto got = shelf.take(rollout_path(n));
    ASSERT_TRUE(got);
    UsageFileState want = n == 8 ? state_of(9) : state_of(n);
    if (n == 4) want.read_at = FileStamp{1, 2, 3, 4};
    expect_same(*got, want);
    EXPECT_FALSE(shelf.glance(rollout_path(n)));
  }
  EXPECT_EQ(shelf.size(), 0u);
}

// A long history's files cost a few hundred bytes each on the shelf, path included and
// the pool's spare room counted (a path kept as std::filesystem::path, or a total as a
// JSON document, would cost well over a kilobyte), and the same files taken and put
// back again (as every reading does) cost no more.
TEST(UsageFileShelf, KeepsEachFileInAFewHundredBytes) {
  constexpr int kFiles = 5000;
  UsageFileShelf shelf;
  for (int n = 0; n < kFiles; ++n) shelf.put(rollout_path(n), state_of(n));
  const std::size_t per_file = shelf.bytes_reserved() / kFiles;
  EXPECT_LT(per_file, 800u);
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n < kFiles; ++n) {
      auto s = shelf.take(rollout_path(n));
      ASSERT_TRUE(s);
      shelf.put(rollout_path(n), *s);
    }
  }
  EXPECT_LE(shelf.bytes_reserved() / kFiles, per_file);
  RecordProperty("bytes_per_file", static_cast<int>(per_file));
}

// Files kept bare and files kept with their cursor side by side: each comes back in the
// form it was put, a file put again in the other form is kept in that one alone, and
// taking and putting many of them (the lookup table growing and leaving out the files
// taken) loses none.
TEST(UsageFileShelf, KeepsFilesBareOrWithTheirCursor) {
  UsageFileShelf shelf;
  for (int n = 0; n < 3000; ++n) shelf.put(rollout_path(n), n % 3 == 0 ? state_of(n) : bare_state_of(n));
  ASSERT_EQ(shelf.size(), 3000u);
  auto g = shelf.glance(rollout_path(1));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->bare);
  EXPECT_EQ(g->offset, 1001u);
  EXPECT_EQ(g->read_at, state_of(1).read_at);
  EXPECT_FALSE(shelf.glance(rollout_path(0))->bare);
  shelf.restamp(rollout_path(1), FileStamp{1, 2, 3, 4});
  EXPECT_EQ(shelf.glance(rollout_path(1))->read_at, (FileStamp{1, 2, 3, 4}));
  EXPECT_FALSE(shelf.glance("/home/someone/.codex/sessions/2025/06/02/rollout-other.jsonl"));
  EXPECT_FALSE(shelf.glance("rollout-without-folder.jsonl"));

  // Each file once more in the other form, taken first as the collector does, or not.
  for (int n = 0; n < 3000; ++n) {
    if (n % 2 == 0) {
      ASSERT_TRUE(shelf.take(rollout_path(n)));
    }
    shelf.put(rollout_path(n), n % 3 == 0 ? bare_state_of(n + 1) : state_of(n + 1));
  }
  EXPECT_EQ(shelf.size(), 3000u);
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n < 3000; n += 7) {
      auto s = shelf.take(rollout_path(n));
      ASSERT_TRUE(s);
      EXPECT_FALSE(shelf.glance(rollout_path(n)));
      shelf.put(rollout_path(n), *s);
    }
  }
  for (int n = 0; n < 3000; ++n) {
    SCOPED_TRACE(n);
    auto got = shelf.take(rollout_path(n));
    ASSERT_TRUE(got);
    expect_same(*got, n % 3 == 0 ? bare_state_of(n + 1) : state_of(n + 1));
  }
  EXPECT_EQ(shelf.size(), 0u);
}

// A history's files, kept bare, cost little more than their names.
TEST(UsageFileShelf, KeepsABareFileInAFewDozenBytesBesideItsName) {
  constexpr int kFiles = 30000;
  UsageFileShelf shelf;
  for (int n = 0; n < kFiles; ++n) shelf.put(rollout_path(n), bare_state_of(n));
  const std::size_t per_file = shelf.bytes_reserved() / kFiles;
  const std::size_t name = rollout_path(0).size() - rollout_path(0).rfind('/');
  EXPECT_LT(per_file, name + 100);
  RecordProperty("bytes_per_bare_file", static_cast<int>(per_file));
}

}  // namespace
}  // namespace quillmoth
