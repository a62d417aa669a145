#include "base/util/json_writer.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/util/utf8.h"

namespace quillmoth {

namespace {

// The binary subtype that marks a carried JSON text ("QMJS"); no command replies with
// binary values of its own.
constexpr std::uint64_t kPrewrittenSubtype = 0x514d4a53;

bool is_prewritten(const OrderedJson& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kPrewrittenSubtype;
}

}  // namespace

void JsonWriter::text(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t plain = 0;  // start of the stretch not yet copied
  for (std::size_t i = 0; i < value.size();) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\' && byte < 0x80) {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      std::size_t next = i;
      const char32_t c = utf8::decode_at(value, next);
      // A valid sequence stays in the stretch; an invalid byte is replaced.
      if (c != utf8::kReplacement || value.substr(i, next - i) == "\xEF\xBF\xBD") {
        i = next;
        continue;
      }
      out_.append(value.substr(plain, i - plain));
      out_.append("\xEF\xBF\xBD");
      plain = i = next;
      continue;
    }
    out_.append(value.substr(plain, i - plain));
    switch (byte) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out_.append(escaped, sizeof escaped);
      }
    }
    plain = ++i;
  }
  out_.append(value.substr(plain));
  out_.push_back('"');
}

void JsonWriter::integer(std::int64_t value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
}

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) return null();
  // The shortest form that reads back as the same double.
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
}

OrderedJson prewritten_json(std::string json) {
  return OrderedJson::binary(std::vector<std::uint8_t>(json.begin(), json.end()), kPrewrittenSubtype);
}

std::string reply_text(const OrderedJson& value) {
  if (is_prewritten(value)) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

OrderedJson reply_value(const OrderedJson& value) {
  if (is_prewritten(value)) return OrderedJson::parse(value.get_binary().begin(), value.get_binary().end());
  return value;
}

}  // namespace quillmoth
