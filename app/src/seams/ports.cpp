/*
 * Defines the special members of Ports where its window types are complete, and spreads one shell
 * over its parts.
 */
#include "seams/ports.h"

#include "platform/shell.h"
#include "platform/window_system.h"

namespace quillmoth {

Ports::Ports() = default;
Ports::~Ports() = default;
Ports::Ports(Ports&&) noexcept = default;
Ports& Ports::operator=(Ports&&) noexcept = default;

ShellParts shell_parts(platform::Shell* shell) {
  if (!shell) return {};
  // Each pointer converts to the interface of its field, in declaration order.
  return ShellParts{shell, shell, shell, shell, shell, shell, shell, shell};
}

}  // namespace quillmoth
