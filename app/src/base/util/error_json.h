// A failure as the page receives it: the JSON object {"kind": word, "text": text}, so that
// the page decides by the kind and shows the text; and the same object read back.
#pragma once

#include "base/util/json_types.h"
#include "base/util/result.h"

namespace quillmoth {

// {"kind": error_kind_word(kind), "text": text}, in that order.
OrderedJson error_json(const Error& error);

// The error `error_json` wrote. A plain JSON string is a text of kind `other` (the form
// older replies take); an unknown kind word reads as `other`; any other value is its
// compact JSON text, of kind `other`.
Error error_from_json(const OrderedJson& value);

}  // namespace quillmoth
