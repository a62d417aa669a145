#include "seams/ports.h"

#include "platform/shell.h"

namespace quillmoth {

ShellParts shell_parts(platform::Shell* shell) {
  if (!shell) return {};
  return ShellParts{shell, shell, shell, shell, shell, shell, shell, shell};
}

}  // namespace quillmoth
