// What a command test reads of a reply: a success's value, a failure's text. A failure
// travels as {"kind", "text"}; a test that checks the kind reads the reply itself.
#pragma once

#include "base/util/error_json.h"

namespace quillmoth::testing {

inline OrderedJson value_or_failure_text(bool ok, OrderedJson value) {
  return ok ? std::move(value) : OrderedJson(error_from_json(value).text());
}

}  // namespace quillmoth::testing
