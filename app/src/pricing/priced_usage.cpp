#include "pricing/priced_usage.h"

#include <algorithm>

#include "pricing/pricing_index.h"
#include "usage/usage_calendar.h"

namespace quillmoth::pricing {

Result<nlohmann::ordered_json> priced_usage_months(PricingState& pricing, const StoreRunner& with_store,
                                                   std::vector<std::string> months) {
  if (months.size() > 12) return fail("一次最多读取 12 个月");
  PricingSnapshot snapshot = pricing.snapshot();
  PricingIndex index = build_pricing_index(snapshot.catalog);
  std::sort(months.begin(), months.end());
  months.erase(std::unique(months.begin(), months.end()), months.end());

  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  Status outcome;
  bool registered = with_store && with_store([&](TaskStore& store) {
    for (const std::string& month : months) {
      auto month_rows = priced_usage_for_range(store, month, index);
      if (!month_rows) {
        outcome = std::unexpected(month_rows.error());
        return;
      }
      for (const DailyUsageRow& row : *month_rows) rows.push_back(serialize_daily_usage(row));
    }
  });
  if (!registered) return fail("任务存储尚未就绪");
  if (!outcome) return std::unexpected(outcome.error());
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["rows"] = std::move(rows);
  result["pricing"] = serialize_pricing_status(snapshot.status);
  return result;
}

}  // namespace quillmoth::pricing
