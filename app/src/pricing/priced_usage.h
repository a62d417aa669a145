// The body of the "priced_usage_months" command: the priced daily usage of up to twelve
// months, all from one snapshot of the price catalogue, with the pricing status.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pricing/pricing_state.h"
#include "usage/usage_collector.h"
#include "base/util/result.h"

namespace quillmoth::pricing {

// Refuses more than 12 entries ("一次最多读取 12 个月"), then prices the sorted, distinct
// months under one store lock. Gives {"rows":[...],"pricing":{...}} or the first month's
// error ("月份格式必须是 YYYY-MM", "月份超出支持范围", SQLite's text) with no rows.
Result<nlohmann::ordered_json> priced_usage_months(PricingState& pricing, const StoreRunner& with_store,
                                                   std::vector<std::string> months);

// The same reply as its JSON text, written row by row without a value tree: what the
// command sends, since a month may hold a hundred thousand rows.
Result<std::string> priced_usage_months_text(PricingState& pricing, const StoreRunner& with_store,
                                             std::vector<std::string> months);

}  // namespace quillmoth::pricing
