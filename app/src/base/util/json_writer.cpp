#include "base/util/json_writer.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/util/utf8.h"

namespace quillmoth {

namespace {

// A carried text is a pair [marker, text]: the marker is a binary value of subtype
// "QMJS", which no parsed JSON can hold and no command replies with, so no reply of
// other data is taken for a carried text; the text is a JSON string, which takes the
// written text by move.
constexpr std::uint64_t kPrewrittenSubtype = 0x514d4a53;

bool is_prewritten(const OrderedJson& value) {
  if (!value.is_array() || value.size() != 2 || !value[1].is_string()) return false;
  const OrderedJson& marker = value[0];
  return marker.is_binary() && marker.get_binary().has_subtype() && marker.get_binary().subtype() == kPrewrittenSubtype;
}

const std::string& carried_text(const OrderedJson& value) { return value[1].get_ref<const std::string&>(); }

std::string written_reply(const OrderedJson& value) {
  return value.dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
}

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escaped[] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escaped, sizeof escaped);
}

}  // namespace

void JsonWriter::text(std::string_view value) {
  out_.push_back('"');
  std::size_t plain = 0;  // start of the stretch not yet copied
  for (std::size_t i = 0; i < value.size();) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\' && byte < 0x7f) {
      ++i;
      continue;
    }
    out_.append(value.substr(plain, i - plain));
    if (byte >= 0x80) {
      // An invalid byte decodes as U+FFFD, which is what it is written as.
      const char32_t c = utf8::decode_at(value, i);
      if (c > 0xFFFF) {
        append_u_escape(out_, 0xD800 + ((c - 0x10000) >> 10));
        append_u_escape(out_, 0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        append_u_escape(out_, c);
      }
      plain = i;
      continue;
    }
    switch (byte) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default: append_u_escape(out_, byte);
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
  OrderedJson carried = OrderedJson::array();
  carried.push_back(OrderedJson::binary({}, kPrewrittenSubtype));
  carried.push_back(std::move(json));
  return carried;
}

std::string reply_text(const OrderedJson& value) {
  return is_prewritten(value) ? carried_text(value) : written_reply(value);
}

std::string take_reply_text(OrderedJson&& value) {
  if (!is_prewritten(value)) return written_reply(value);
  std::string text = std::move(value[1].get_ref<std::string&>());
  value = nullptr;
  return text;
}

OrderedJson reply_value(const OrderedJson& value) {
  return is_prewritten(value) ? OrderedJson::parse(carried_text(value)) : value;
}

}  // namespace quillmoth
