// Random identifiers: UUID version 4 in lower-case hyphenated form.
#pragma once

#include <string>

namespace quillmoth {

// A fresh UUID v4 ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx") from the secure random source.
std::string new_uuid_v4();

}  // namespace quillmoth
