/*
 * Joins the three part tables into one list on first use and looks records up in it by exact name;
 * the list lives until exit, so returned spans and pointers stay valid.
 */
#include "ipc/reply_shapes.h"

#include <vector>

namespace quillmoth {

std::span<const ReplyShape> reply_shapes() {
  static const std::vector<ReplyShape> all = [] {
    std::vector<ReplyShape> out;
    for (auto part : {reply_shape_tables::app_shapes(), reply_shape_tables::account_shapes(),
                      reply_shape_tables::workbench_shapes()})
      out.insert(out.end(), part.begin(), part.end());
    return out;
  }();
  return all;
}

const ReplyShape* find_reply_shape(std::string_view name) {
  for (const auto& s : reply_shapes()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace quillmoth
