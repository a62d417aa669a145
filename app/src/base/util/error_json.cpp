/*
 * Writes an Error as JSON and reads it back, taking the words from error_kind_word in both
 * directions so that they cannot drift apart.
 */
#include "base/util/error_json.h"

namespace quillmoth {

namespace {

ErrorKind kind_of_word(std::string_view word) {
  // A kind absent from kErrorKinds would be written with its word but read back as `other`.
  for (ErrorKind k : kErrorKinds) {
    if (error_kind_word(k) == word) return k;
  }
  return ErrorKind::other;
}

}  // namespace

OrderedJson error_json(const Error& error) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = std::string(error_kind_word(error.kind()));
  out["text"] = error.text();
  return out;
}

Error error_from_json(const OrderedJson& value) {
  if (value.is_string()) return Error(value.get<std::string>());
  if (value.is_object()) {
    auto text = value.find("text");
    auto kind = value.find("kind");
    // Unless both fields are strings, the whole object becomes the text.
    if (text != value.end() && text->is_string() && kind != value.end() && kind->is_string()) {
      return Error(text->get<std::string>(), kind_of_word(kind->get_ref<const std::string&>()));
    }
  }
  return Error(value.dump());
}

}  // namespace quillmoth
