#include "usage/codex_line_fields.h"

#include <gtest/gtest.h>

namespace quillmoth {
namespace {

std::optional<std::string> document_text(const SortedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The same fields read from the whole parsed document, the way the usage count read
// them before.
std::optional<CodexLineFields> from_document(std::string_view line) {
  SortedJson doc = SortedJson::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  CodexLineFields f;
  f.type = document_text(doc, "type");
  f.timestamp = document_text(doc, "timestamp");
  auto payload = doc.find("payload");
  f.has_payload = payload != doc.end();
  if (!f.has_payload || !payload->is_object()) return f;
  f.payload_type = document_text(*payload, "type");
  f.payload_model = document_text(*payload, "model");
  f.has_session_id = payload->contains("session_id");
  f.session_id = document_text(*payload, "session_id");
  f.thread_id = document_text(*payload, "thread_id");
  auto info = payload->find("info");
  if (info == payload->end() || !info->is_object()) return f;
  f.info_is_object = true;
  f.info_model = document_text(*info, "model");
  auto total = info->find("total_token_usage");
  f.has_total_usage = total != info->end();
  // The total only when it is an object with a whole "total_tokens" that fits.
  if (f.has_total_usage && total->is_object()) {
    auto t = total->find("total_tokens");
    if (t != total->end() && t->is_number_integer() &&
        (!t->is_number_unsigned() || t->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
      f.total_usage.emplace(*total);
    }
  }
  auto last = info->find("last_token_usage");
  f.has_last_usage = last != info->end();
  if (!f.has_last_usage || !last->is_object()) return f;
  auto number = [&](const char* key) {
    auto it = last->find(key);
    return it != last->end() && it->is_number() ? *it : SortedJson();
  };
  f.input_tokens = number("input_tokens");
  f.cached_input_tokens = number("cached_input_tokens");
  f.output_tokens = number("output_tokens");
  f.reasoning_output_tokens = number("reasoning_output_tokens");
  f.total_tokens = number("total_tokens");
  return f;
}

SortedJson as_json(const std::optional<CodexLineFields>& f) {
  if (!f) return "none";
  auto text = [](const std::optional<std::string>& t) { return t ? SortedJson(*t) : SortedJson("(none)"); };
  // Each number with its kind: 5 read as unsigned and as signed must not pass for equal.
  auto number = [](const SortedJson& n) { return SortedJson::array({n, n.type_name(), n.is_number_unsigned()}); };
  return {{"type", text(f->type)},
          {"timestamp", text(f->timestamp)},
          {"has_payload", f->has_payload},
          {"payload_type", text(f->payload_type)},
          {"payload_model", text(f->payload_model)},
          {"has_session_id", f->has_session_id},
          {"session_id", text(f->session_id)},
          {"thread_id", text(f->thread_id)},
          {"info_is_object", f->info_is_object},
          {"has_last_usage", f->has_last_usage},
          {"info_model", text(f->info_model)},
          {"has_total_usage", f->has_total_usage},
          {"has_total", f->total_usage.has_value()},
          {"input", number(f->input_tokens)},
          {"cached", number(f->cached_input_tokens)},
          {"output", number(f->output_tokens)},
          {"reasoning", number(f->reasoning_output_tokens)},
          {"total", number(f->total_tokens)}};
}

// Lines of every shape the reader must take as the parsed document does: names written
// twice (the last counts, even when of another type), members of unexpected types,
// look-alike names at other depths, arrays, escapes, numbers of each kind, and lines
// that are not JSON objects at all.
TEST(CodexLineFields, ReadsWhatTheParsedDocumentHolds) {
  const std::string token =
      R"({"timestamp":"2026-12-01T10:00:00.123Z","type":"event_msg","payload":{"type":"token_count",)"
      R"("info":{"total_token_usage":{"input_tokens":900,"cached_input_tokens":100,"output_tokens":50,)"
      R"("reasoning_output_tokens":7,"total_tokens":950},"last_token_usage":{"input_tokens":90,)"
      R"("cached_input_tokens":10,"output_tokens":5,"reasoning_output_tokens":1,"total_tokens":95},)"
      R"("model_context_window":272000},"rate_limits":{"primary":{"used_percent":1.5,"window_minutes":300}}}})";
  const std::vector<std::string> lines = {
      token,
      token + "\n",
      R"({"timestamp":"t","type":"turn_context","payload":{"cwd":"/w","model":"gpt-5-codex","summary":"auto"}})",
      R"({"timestamp":"t","type":"event_msg","payload":{"type":"task_started","model_context_window":1}})",
      // Written twice: the last counts.
      R"({"type":"response_item","type":"event_msg","payload":{"type":"token_count","type":"token_count"}})",
      R"({"type":"event_msg","type":7,"timestamp":"a","timestamp":"b"})",
      R"({"payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":3}}},"payload":{"type":"x"}})",
      R"({"payload":{"info":{"last_token_usage":{"input_tokens":3}},"info":5}})",
      R"({"payload":{"info":{"last_token_usage":{"input_tokens":3},"last_token_usage":[1,2]}}})",
      R"({"payload":{"info":{"last_token_usage":{"input_tokens":3,"input_tokens":"4","output_tokens":2,"output_tokens":9}}}})",
      R"({"payload":{"info":{"total_token_usage":{"a":1,"a":{"b":[1,{"c":2}]}},"total_token_usage":{"d":[]}}}})",
      R"({"payload":{"info":{"total_token_usage":"text"}}})",
      R"({"payload":{"info":{"total_token_usage":[{"x":1},[2,[3]],null,true,1.5,-2,"s"]}}})",
      R"({"payload":{"session_id":null,"thread_id":"th"}})",
      R"({"payload":{"session_id":"s","session_id":{"x":1},"thread_id":"th"}})",
      R"({"payload":{"thread_id":"th","thread_id":3}})",
      R"({"payload":{"model":"m","model":["x"]},"type":"turn_context"})",
      R"({"payload":"a text","type":"turn_context"})",
      R"({"payload":null})",
      R"({"payload":[{"type":"token_count"}]})",
      // The names read, at other depths.
      R"({"x":{"type":"event_msg","payload":{"type":"token_count"}},"type":"other"})",
      R"({"payload":{"x":{"info":{"last_token_usage":{"input_tokens":1}}},"y":[{"session_id":"z"}]}})",
      R"({"payload":{"info":{"x":{"model":"deep","last_token_usage":{"input_tokens":1}}}}})",
      R"({"payload":{"info":{"last_token_usage":{"input_tokens":{"input_tokens":5},"output_tokens":[6]}}}})",
      // Numbers of each kind.
      R"({"payload":{"info":{"last_token_usage":{"input_tokens":-5,"cached_input_tokens":1.0,"output_tokens":1e3,"reasoning_output_tokens":18446744073709551615,"total_tokens":9223372036854775808}}}})",
      R"({"payload":{"info":{"last_token_usage":{"input_tokens":true,"output_tokens":null,"total_tokens":"12"}}}})",
      // Escapes in names and texts.
      R"({"ty\u0070e":"event_msg","payload":{"\u0074ype":"token\u005fcount","session_id":"\u4f60\u597d"}})",
      R"({"timestamp":"a\"b\\c\n","type":"event_msg"})",
      // Not objects, or not JSON.
      R"([{"type":"event_msg"}])",
      R"("event_msg")",
      R"(42)",
      R"({"type":"event_msg",})",
      R"({"type":"event_msg"} {"type":"x"})",
      R"({"type":"event_msg")",
      R"({"payload":{"info":{"total_token_usage":{"a":1}}})",
      "",
      "{}",
      // Totals of every form: the usual counts, negative, missing, too large, fractions,
      // other names, names written twice, nested.
      R"({"payload":{"info":{"total_token_usage":{"total_tokens":5,"input_tokens":-3}}}})",
      R"({"payload":{"info":{"total_token_usage":{"input_tokens":3}}}})",
      R"({"payload":{"info":{"total_token_usage":{}}}})",
      R"({"payload":{"info":{"total_token_usage":{"total_tokens":9223372036854775807}}}})",
      R"({"payload":{"info":{"total_token_usage":{"total_tokens":9223372036854775808}}}})",
      R"({"payload":{"info":{"total_token_usage":{"total_tokens":-9223372036854775808,"output_tokens":-0}}}})",
      R"({"payload":{"info":{"total_token_usage":{"total_tokens":1.0}}}})",
      R"({"payload":{"info":{"total_token_usage":{"total_tokens":5,"other":1}}}})",
      R"({"payload":{"info":{"total_token_usage":{"total_tokens":5,"total_tokens":6}}}})",
      R"({"payload":{"info":{"total_token_usage":{"total_tokens":5,"input_tokens":{"x":1}}}}})",
      R"({"payload":{"info":{"total_token_usage":{"tot\u0061l_tokens":5}}}})",
      // Numbers read at their edges, and numbers passed over of every form.
      R"({"payload":{"info":{"last_token_usage":{"input_tokens":-0,"output_tokens":0,"total_tokens":-9223372036854775808,"cached_input_tokens":-9223372036854775809}}}})",
      R"({"payload":{"info":{"last_token_usage":{"input_tokens":18446744073709551616}}}})",
      R"({"x":[0,-1,1.5e3,2E-2,-0.0,1e+9],"type":"event_msg"})",
      R"({"x":01,"type":"event_msg"})",
      R"({"x":1.,"type":"event_msg"})",
      R"({"x":.5,"type":"event_msg"})",
      R"({"x":-,"type":"event_msg"})",
      R"({"x":1e,"type":"event_msg"})",
      // Texts: other scripts, escapes passed over, surrogate pairs, broken escapes,
      // control characters, a byte order mark, white space of every kind.
      R"({"type":"event_msg","x":"\ud83d\ude00 \u4f60 \n\t\"","timestamp":"你好"})",
      R"({"type":"event_msg","x":"\ud83d"})",
      R"({"type":"event_msg","x":"\ude00\ud83d"})",
      R"({"type":"event_msg","x":"\x"})",
      R"({"type":"event_msg","x":"\u12"})",
      "{\"type\":\"a\tb\"}",
      "\xEF\xBB\xBF{\"type\":\"event_msg\"}",
      " \t\r\n{ \"type\" : \"event_msg\" , \"payload\" : { \"type\" : \"task_started\" } } \r\n",
      // Literals, nesting, and what may follow a value.
      R"({"a":true,"b":false,"c":null,"d":[[[[{"e":[]}]]]],"type":"x"})",
      R"({"a":tru,"type":"x"})",
      R"({"a":nul})",
      R"({"type":"x"}x)",
      R"({"type":"x"},)",
      R"({"type" "x"})",
      R"({type:"x"})",
      R"({"a":[1,],"type":"x"})",
      R"({"a":[1 2],"type":"x"})",
      std::string(200, '[') + std::string(200, ']'),
      "{\"a\":" + std::string(100, '[') + std::string(100, ']') + ",\"type\":\"x\"}",
  };
  for (const std::string& line : lines) {
    const auto read = read_codex_line_fields(line);
    const auto expected = from_document(line);
    EXPECT_EQ(as_json(read), as_json(expected)) << line;
    if (read && expected) {
      EXPECT_TRUE(read->total_usage == expected->total_usage) << line;
    }
    // What the one-pass reader takes, it takes as the parsed document has it.
    CodexLineFields quick;
    if (read_codex_line_fields_quickly(line, quick)) {
      EXPECT_EQ(as_json(quick), as_json(expected)) << line;
      if (expected) {
        EXPECT_TRUE(quick.total_usage == expected->total_usage) << line;
      }
    }
  }
  // The lines of the usual shape go the one pass.
  for (const std::string& line : {lines[0], lines[1], lines[2], lines[3]}) {
    CodexLineFields quick;
    EXPECT_TRUE(read_codex_line_fields_quickly(line, quick)) << line;
  }
}

}  // namespace
}  // namespace quillmoth
