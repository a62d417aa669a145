/*
 * Writes small Codex and Grok logs below test_root(), parses them with parse_usage_log_lines and
 * checks both the records and the cursor that come back. Comparing cursor.offset with the body's
 * size shows that lines giving no record are consumed as well; for compressed files the size is
 * that of the decompressed text. The incremental tests hand the returned cursor to the next call,
 * since the model and the skipping of an overlong line carry on through it. File names matter too:
 * a session id in a rollout's name ends up in its records' ids.
 */
#include "usage/usage_log_parser.h"

#include <zstd.h>

#include <cstdio>
#include <utility>

#include <gtest/gtest.h>

#include "base/agent_log_line_limit.h"
#include "test_env.h"
#include "base/timestamps.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::test_root;
using quillmoth::testing::write_file;

// Builds one finished token_count line. `extra` lands inside the payload, so it must begin with a
// comma, and `cumulative` is the running total the parser uses to spot repeats. The cached and
// reasoning counts are fixed at 1 and 2.
std::string token_line(const std::string& ts, int in, int out, int cumulative, const std::string& extra = "",
                       const std::string& total_field = ",\"total_tokens\":__T__") {
  // The placeholder becomes in + out, so 100 and 20 give a total of 120. A `total_field` without
  // it is used as it stands, and an empty one leaves the field out of the line.
  std::string total = total_field;
  if (auto p = total.find("__T__"); p != std::string::npos) total.replace(p, 5, std::to_string(in + out));
  return "{\"timestamp\":\"" + ts + "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\"" + extra +
         ",\"info\":{\"last_token_usage\":{\"input_tokens\":" + std::to_string(in) +
         ",\"cached_input_tokens\":1,\"output_tokens\":" + std::to_string(out) + ",\"reasoning_output_tokens\":2" + total +
         "},\"total_token_usage\":{\"total_tokens\":" + std::to_string(cumulative) + "}}}}\n";
}

// Announces the model that the reports after it take on; without this line a report's model stays
// unset.
const std::string kTurn = R"({"timestamp":"2025-01-01T00:00:00Z","type":"turn_context","payload":{"model":"gpt-5"}})" "\n";
// Marks a new task, after which a cumulative total equal to the last one counts again.
const std::string kStarted = R"({"timestamp":"2025-01-01T00:00:00Z","type":"event_msg","payload":{"type":"task_started"}})" "\n";
// A conversation line that mentions every keyword, to be thrown away unparsed.
const std::string kResponse = R"({"timestamp":"x","type":"response_item","payload":{"text":"token_count turn_context"}})" "\n";

class UsageLogParser : public ::testing::Test {
 protected:
  // The local dates of the records depend on the zone, so it is fixed here rather than taken from
  // the machine running the tests.
  void SetUp() override { ASSERT_TRUE(set_local_time_zone("Asia/Shanghai").has_value()); }
  void TearDown() override { (void)set_local_time_zone(""); }

  // A second call with the same name replaces the earlier file, which several tests use to feed a
  // new body under one path.
  fs::path rollout(const std::string& name, const std::string& body) {
    fs::path p = test_root() / "sessions" / name;
    write_file(p, body);
    return p;
  }
  // Without a cursor argument the file is read from its start, as a Codex log.
  Result<ParsedUsage> parse(const fs::path& p, UsageCursor c = {}, TaskSource s = TaskSource::codex) {
    return parse_usage_log_lines(p, s, std::move(c));
  }
};

// Has the 36-character form of a session id, so a rollout name ending in it before ".jsonl"
// supplies the session.
constexpr const char* kSid = "0a1b2c3d-1111-2222-3333-444455556666";

TEST_F(UsageLogParser, CodexRecordsModelSessionAndLocalDate) {
  // The first report names no session and falls back on the one in the file name; the second
  // carries its own session_id, which wins.
  fs::path p = rollout(std::string("rollout-2025-01-01T00-00-00-") + kSid + ".jsonl",
                       kTurn + kResponse + token_line("2025-01-01T16:30:00.5Z", 100, 20, 120) +
                           token_line("2025-01-01T16:31:00Z", 5, 5, 130, ",\"session_id\":\"s-1\""));
  auto r = parse(p);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->records.size(), 2u);
  const UsageRecord& a = r->records[0];
  EXPECT_EQ(a.id, std::string("codex:") + kSid + ":2025-01-01T16:30:00.5Z");
  EXPECT_EQ(a.external_event_id, a.id);
  EXPECT_EQ(a.session_id, kSid);
  EXPECT_EQ(a.model, "gpt-5");
  EXPECT_EQ(a.occurred_at, "2025-01-01T16:30:00.5Z");
  // 16:30 UTC plus 8 hours is 00:30 on the following day.
  EXPECT_EQ(a.local_date, "2025-01-02");  // Shanghai is 8 hours ahead
  EXPECT_EQ(a.input_tokens, 100);
  EXPECT_EQ(a.cached_input_tokens, 1);
  EXPECT_EQ(a.reasoning_tokens, 2);
  EXPECT_EQ(a.total_tokens, 120);
  EXPECT_EQ(a.collection_method, "codex-rollout");
  EXPECT_EQ(r->records[1].id, "codex:s-1:2025-01-01T16:31:00Z");
  // The model line and the conversation line gave no record, yet their bytes are counted.
  EXPECT_EQ(r->cursor.offset, fs::file_size(p));
}

TEST_F(UsageLogParser, CodexTotalsAndSkippedLines) {
  // `total` is the expected total_tokens, or nothing where the line must give no record.
  struct Case { const char* name; std::string line; std::optional<int64_t> total; };
  // With 7 in and 3 out, a missing or fractional total falls back to the sum, 10, while an
  // explicit zero or negative total drops the report. The malformed lines are passed over and do
  // not fail the parse.
  const Case cases[] = {
      {"missing total", token_line("2025-01-01T00:00:01Z", 7, 3, 1, "", ""), 10},
      {"zero total", token_line("2025-01-01T00:00:01Z", 7, 3, 1, "", ",\"total_tokens\":0"), std::nullopt},
      {"negative total", token_line("2025-01-01T00:00:01Z", 7, 3, 1, "", ",\"total_tokens\":-4"), std::nullopt},
      {"fraction total", token_line("2025-01-01T00:00:01Z", 7, 3, 1, "", ",\"total_tokens\":4.5"), 10},
      {"info null", R"({"timestamp":"2025-01-01T00:00:01Z","type":"event_msg","payload":{"type":"token_count","info":null}})" "\n", std::nullopt},
      {"bad timestamp", token_line("yesterday", 7, 3, 1), std::nullopt},
      {"not an object", "[\"token_count\"]\n", std::nullopt},
      {"not json", "token_count {\n", std::nullopt},
  };
  for (const Case& c : cases) {
    fs::path p = rollout("rollout-short.jsonl", c.line);
    auto r = parse(p);
    ASSERT_TRUE(r.has_value()) << c.name;
    // A rejected line is still consumed; otherwise every later read would meet it again.
    EXPECT_EQ(r->cursor.offset, c.line.size()) << c.name;
    if (!c.total) {
      EXPECT_TRUE(r->records.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(r->records.size(), 1u) << c.name;
    EXPECT_EQ(r->records[0].total_tokens, *c.total) << c.name;
    // "rollout-short" holds no session id, so the record id says "unknown" while session_id itself
    // stays unset.
    EXPECT_EQ(r->records[0].id, "codex:unknown:2025-01-01T00:00:01Z") << c.name;
    EXPECT_FALSE(r->records[0].session_id) << c.name;
  }
}

TEST_F(UsageLogParser, RepeatedCumulativeTotals) {
  const std::string a = token_line("2025-01-01T00:00:01Z", 10, 10, 100);
  const std::string b = token_line("2025-01-01T00:00:02Z", 10, 10, 100);
  // Each report has the cumulative total 100. The two `a` lines also share a timestamp and
  // therefore an id, while `b` differs from them in its timestamp alone.
  fs::path p = rollout("rollout-short.jsonl", a + a + b + kStarted + b);
  auto r = parse(p);
  ASSERT_TRUE(r.has_value());
  // a once (the exact repeat vanishes), b superseded, then b again after a new task.
  ASSERT_EQ(r->records.size(), 2u);
  EXPECT_EQ(r->records[0].occurred_at, "2025-01-01T00:00:01Z");
  EXPECT_EQ(r->records[1].occurred_at, "2025-01-01T00:00:02Z");
  // The repeat is handed over through the cursor and not among the records, so the caller can
  // store it as a replayed one.
  ASSERT_EQ(r->cursor.superseded.size(), 1u);
  EXPECT_EQ(r->cursor.superseded[0].occurred_at, "2025-01-01T00:00:02Z");
}

TEST_F(UsageLogParser, UnfinishedLinesAndIncrementalReads) {
  const std::string first = kTurn + token_line("2025-01-01T00:00:01Z", 1, 1, 2);
  std::string second = token_line("2025-01-01T00:00:02Z", 1, 1, 4);
  // Only the line feed is missing: the JSON is complete, but a plain file's last line must wait
  // for its end.
  fs::path p = rollout("rollout-short.jsonl", first + second.substr(0, second.size() - 1));
  auto r = parse(p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->records.size(), 1u);
  // The offset stays at the start of the unfinished line, so the next read gets that line whole.
  EXPECT_EQ(r->cursor.offset, first.size());
  write_file(p, first + second);
  auto r2 = parse(p, r->cursor);
  ASSERT_TRUE(r2.has_value());
  ASSERT_EQ(r2->records.size(), 1u);
  EXPECT_EQ(r2->records[0].model, "gpt-5");  // announced in the earlier read

  // A file that shrank starts again with a fresh model.
  write_file(p, token_line("2025-01-01T00:00:03Z", 1, 1, 6));
  // This cursor lies past the end of the shorter file and still holds "gpt-5"; a restart that kept
  // the model would show it in the record.
  auto r3 = parse(p, r2->cursor);
  ASSERT_TRUE(r3.has_value());
  ASSERT_EQ(r3->records.size(), 1u);
  EXPECT_FALSE(r3->records[0].model);
}

TEST_F(UsageLogParser, ZstdFilesAreReadWholeIncludingTheLastLine) {
  std::string plain = kTurn + token_line("2025-01-01T00:00:01Z", 1, 1, 2);
  std::string last = token_line("2025-01-01T00:00:02Z", 1, 1, 4);
  // Drops the last line feed. A compressed file is taken as finished, so this line counts, unlike
  // in a plain file.
  plain += last.substr(0, last.size() - 1);
  // ZSTD_compressBound gives the largest size the output can need; the string is then cut to the
  // bytes really written.
  std::string z(ZSTD_compressBound(plain.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 3));
  fs::path p = rollout("rollout-x.jsonl.zst", z);
  UsageCursor stale;
  // An offset in the middle of the first line must be ignored, because a compressed file is read
  // from its start each time.
  stale.offset = 5;
  auto r = parse(p, stale);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->records.size(), 2u);
  EXPECT_EQ(r->cursor.offset, plain.size());

  // Half a frame has to give an error, not the records decoded up to the cut.
  write_file(p, z.substr(0, z.size() / 2));
  EXPECT_FALSE(parse(p).has_value());
  write_file(p, "not zstd at all");
  EXPECT_FALSE(parse(p).has_value());
}

TEST_F(UsageLogParser, InvalidUtf8AndHugeLines) {
  // One line of invalid UTF-8 fails the whole call, so the good report before it is not returned
  // either.
  fs::path p = rollout("rollout-short.jsonl", token_line("2025-01-01T00:00:01Z", 1, 1, 2) + "\xff\xfe\n");
  EXPECT_FALSE(parse(p).has_value());
  // A conversation line of more than 5 MiB gives no record and must not hide the report behind it.
  std::string huge = R"({"type":"response_item","payload":{"text":")" + std::string(5 << 20, 'a') + "\"}}\n";
  fs::path q = rollout("rollout-short.jsonl", huge + token_line("2025-01-01T00:00:01Z", 1, 1, 2));
  auto r = parse(q);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->records.size(), 1u);
  EXPECT_EQ(r->cursor.offset, fs::file_size(q));
}

// A line past the bound with no line feed yet is skipped once: each later append to it
// is skipped without reading it again, and the report after it counts. A finished one
// in the middle of a compressed file is gone past the same way.
TEST_F(UsageLogParser, ALinePastTheBoundIsSkippedOnce) {
  const std::string first = kTurn + token_line("2025-01-01T00:00:01Z", 1, 1, 2);
  // One byte over the bound and without a line feed, which is enough for the parser to give the
  // line up.
  const std::string long_line(kMaxAgentLogLineBytes + 1, 'a');
  fs::path p = rollout("rollout-long.jsonl", first + long_line);
  auto r = parse(p);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->records.size(), 1u);
  // The offset is already inside the unfinished line, at the end of what has been written.
  EXPECT_EQ(r->cursor.offset, fs::file_size(p));
  UsageCursor cursor = r->cursor;
  // The bytes c3 and a9 form one UTF-8 character split over two appends. Neither half is valid
  // alone, so this also shows that skipped bytes are not checked as text.
  for (const std::string& more : {std::string(10, 'b'), std::string("\xc3"), std::string("\xa9\"}}\n") +
                                      token_line("2025-01-01T00:00:02Z", 1, 1, 4)}) {
    // Appending leaves the earlier bytes in place, so the cursor still points into the overlong
    // line.
    std::FILE* f = std::fopen(p.c_str(), "ab");
    ASSERT_TRUE(f);
    std::fwrite(more.data(), 1, more.size(), f);
    std::fclose(f);
    auto next = parse(p, cursor);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->cursor.offset, fs::file_size(p));
    cursor = next->cursor;
    if (more.ends_with("\n")) {
      ASSERT_EQ(next->records.size(), 1u);
      // The model read before the overlong line survives every skip in the cursor.
      EXPECT_EQ(next->records[0].model, "gpt-5");
    } else {
      EXPECT_TRUE(next->records.empty());
    }
  }

  // Here the overlong line is finished and lies between two reports, and both must be found.
  const std::string body = first + long_line + "\n" + token_line("2025-01-01T00:00:03Z", 1, 1, 6);
  std::string z(ZSTD_compressBound(body.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), body.data(), body.size(), 1));
  auto packed = parse(rollout("rollout-long.jsonl.zst", z));
  ASSERT_TRUE(packed.has_value()) << packed.error();
  EXPECT_EQ(packed->records.size(), 2u);
  EXPECT_EQ(packed->cursor.offset, body.size());
}

// Many lines of uneven length, so that line ends fall everywhere across the reads, plain
// and compressed, with one line far longer than a read in the middle: every report is
// found and every byte counted.
TEST_F(UsageLogParser, LinesAcrossReadChunks) {
  std::string body = kTurn;
  int reports = 0;
  for (int i = 0; i < 1500; ++i) {
    const size_t len = i == 700 ? (3u << 20) : static_cast<size_t>((i * 7919) % 9000);
    body += R"({"type":"response_item","payload":{"text":")" + std::string(len, 'a') + "\"}}\n";
    char ts[40];
    // The loop number as the fraction keeps each timestamp, and so each record id, distinct: 1234
    // gives 01:20:34.1234Z.
    std::snprintf(ts, sizeof ts, "2025-01-01T01:%02d:%02d.%04dZ", i / 60 % 60, i % 60, i);
    // The cumulative total grows by 2 each time, so no report is taken for a repeat.
    body += token_line(ts, 1, 1, 2 * (i + 1));
    ++reports;
  }
  std::string z(ZSTD_compressBound(body.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), body.data(), body.size(), 1));
  for (const auto& [name, bytes] : {std::pair{"rollout-long.jsonl", body}, std::pair{"rollout-long.jsonl.zst", z}}) {
    auto r = parse(rollout(name, bytes));
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
    EXPECT_EQ(r->records.size(), static_cast<size_t>(reports)) << name;
    EXPECT_EQ(r->cursor.offset, body.size()) << name;
    EXPECT_EQ(r->records.back().model, "gpt-5") << name;
  }
}

TEST_F(UsageLogParser, GrokLines) {
  const std::string lines =
      R"({"msg":"model changed","ts":"2025-01-01T00:00:00Z","ctx":{"model":"grok-4"}})" "\n"
      R"({"msg":"shell.turn.inference_done","ts":"2025-01-01T00:00:01Z","ctx":{"prompt_tokens":10,"completion_tokens":5,"reasoning_tokens":3,"cached_prompt_tokens":2}})" "\n"
      R"({"msg":"model catalog: notifying clients","ctx":{"current_model_id":"grok-5"}})" "\n"
      R"({"msg":"shell.turn.inference_done","sid":"s9","ts":"2025-01-01T00:00:02Z","ctx":{"prompt_tokens":1,"completion_tokens":1,"loop_index":-3,"model":"grok-x"}})" "\n"
      R"({"msg":"shell.turn.inference_done","sid":"s9","ts":"2025-01-01T00:00:03Z","ctx":{"prompt_tokens":1,"loop_index":4}})" "\n";
  fs::path p = test_root() / "grok" / "logs" / "unified.jsonl";
  write_file(p, lines);
  auto r = parse(p, {}, TaskSource::grok_cli);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->records.size(), 3u);
  // A line without "sid" and "loop_index" gets "unknown" and -1 in its id.
  EXPECT_EQ(r->records[0].id, "grok:unknown:2025-01-01T00:00:01Z:-1");
  EXPECT_EQ(r->records[0].model, "grok-4");
  // Prompt 10 plus completion 5; the reasoning and cached tokens are not added on top.
  EXPECT_EQ(r->records[0].total_tokens, 15);
  EXPECT_EQ(r->records[0].reasoning_tokens, 3);
  EXPECT_EQ(r->records[0].cached_input_tokens, 2);
  EXPECT_EQ(r->records[1].id, "grok:s9:2025-01-01T00:00:02Z:-3");
  EXPECT_EQ(r->records[1].model, "grok-x");
  // The "grok-x" named in the line before held for that record only, so this one uses the model
  // from the catalog line.
  EXPECT_EQ(r->records[2].model, "grok-5");
  EXPECT_EQ(r->records[2].collection_method, "grok-unified-log");
  EXPECT_EQ(usage_log_source(p), TaskSource::grok_cli);
  // The name alone is not enough: the file must lie in a "logs" folder.
  EXPECT_EQ(usage_log_source(test_root() / "unified.jsonl"), std::nullopt);
}

// The words that mark a line worth parsing are found past near-misses of them: other
// underscores, "model c" that starts no word, a word cut short.
TEST_F(UsageLogParser, MarkerWordsPastLookAlikes) {
  const std::string grok =
      R"({"note":"a_b model cache model_c","msg":"model changed","ts":"2025-01-01T00:00:00Z","ctx":{"model":"grok-4"}})" "\n"
      R"({"note":"shell.turn.inference_dont _x","msg":"shell.turn.inference_done","ts":"2025-01-01T00:00:01Z","ctx":{"prompt_tokens":10,"completion_tokens":5}})" "\n"
      R"({"note":"model catalog: notifying client","msg":"model catalog: notifying clients","ctx":{"current_model_id":"grok-5"}})" "\n"
      R"({"msg":"shell.turn.inference_done","ts":"2025-01-01T00:00:02Z","ctx":{"prompt_tokens":1,"completion_tokens":1}})" "\n";
  fs::path g = test_root() / "grok" / "logs" / "unified.jsonl";
  write_file(g, grok);
  auto r = parse(g, {}, TaskSource::grok_cli);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->records.size(), 2u);
  EXPECT_EQ(r->records[0].model, "grok-4");
  // Were the catalog line missed because of the cut-short phrase in its note, this would still be
  // "grok-4".
  EXPECT_EQ(r->records[1].model, "grok-5");

  // The look-alikes stand ahead of the real "turn_context", so a search that gave up at the first
  // near-miss would lose the model.
  const std::string codex =
      R"({"timestamp":"2025-01-01T00:00:00Z","note":"token_coun_t turn_contex task_starte _","type":"turn_context","payload":{"model":"gpt-5"}})" "\n" +
      token_line("2025-01-01T00:00:01Z", 10, 5, 15, ",\"note\":\"a_b_c\"");
  auto c = parse(rollout(std::string("rollout-2025-01-01T00-00-00-") + kSid + ".jsonl", codex));
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->records.size(), 1u);
  EXPECT_EQ(c->records[0].model, "gpt-5");
  EXPECT_EQ(c->records[0].total_tokens, 15);
}

TEST_F(UsageLogParser, NamesAndFingerprints) {
  fs::path plain = rollout("rollout-a.jsonl", "");
  fs::path z = rollout("rollout-a.jsonl.zst", "abc");
  // A folder whose name passes the name test, to show that the file type is checked as well.
  fs::create_directories(test_root() / "sessions" / "rollout-dir.jsonl");
  EXPECT_TRUE(is_rollout_file(plain));
  EXPECT_TRUE(is_rollout_file(z));
  EXPECT_FALSE(is_rollout_file(test_root() / "sessions" / "rollout-dir.jsonl"));
  EXPECT_FALSE(is_rollout_file(rollout("session-a.jsonl", "")));
  EXPECT_FALSE(is_rollout_file(test_root() / "sessions" / "rollout-gone.jsonl"));
  EXPECT_FALSE(usage_file_fingerprint(plain));
  fs::last_write_time(z, fs::file_time_type::clock::from_sys(
                             std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1700000000123456789LL))));
  // 3 is the size of "abc", and the time set above comes back to the nanosecond.
  EXPECT_EQ(usage_file_fingerprint(z), "dedup-v1:3:1700000000123456789");
  // The literals are split before "b" because it is a hex digit and would otherwise be read as
  // part of the escape.
  EXPECT_EQ(usage_path_text(fs::path("/a/\xff" "b")), "/a/\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace quillmoth
