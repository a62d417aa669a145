// The walk over a query of Marvis's database that passes over the rows it cannot read.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "monitors/marvis/marvis_state.h"
#include "store/sqlite.h"

namespace quillmoth::monitors {

// Steps `st` to its end and hands each row that `read(st)` makes to `take`. A row that
// `read` cannot make is reported to `skipped` under `table` and its id (the first
// column) and passed over: a row Marvis left incomplete must not hold back every row
// after it. A failed step ends the walk with its error.
template <class Read, class Take>
Status for_each_readable_row(sqlite::Statement& st, std::string_view table, MarvisSkippedRows& skipped, Read&& read,
                             Take&& take) {
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto row = read(st);
    if (!row) {
      auto id = st.integer(0);
      skipped.report(table, id ? std::to_string(*id) : std::string("?"), row.error().text());
      continue;
    }
    take(std::move(*row));
  }
}

}  // namespace quillmoth::monitors
