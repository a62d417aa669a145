/*
 * Collects the stored usage of the requested months, priced from a single catalogue snapshot, and
 * shapes it into a reply. A shared helper checks the request, builds the price index and reads the
 * rows inside one store callback. The two public functions differ only in output: one builds a
 * JSON value, the other appends text directly, so a change to the reply's shape must be made in
 * both.
 */
#include "pricing/priced_usage.h"

#include <algorithm>

#include "base/util/json_writer.h"
#include "pricing/pricing_index.h"
#include "usage/usage_calendar.h"

namespace quillmoth::pricing {

namespace {

struct PricedMonths {
  std::vector<DailyUsageRow> rows;
  PricingStatus status;
};

Result<PricedMonths> price_months(PricingState& pricing, const StoreRunner& with_store,
                                  std::vector<std::string> months) {
  // Counted before duplicates are removed, so thirteen copies of one month are refused.
  if (months.size() > 12) return fail("一次最多读取 12 个月");
  PricingSnapshot snapshot = pricing.snapshot();
  PricingIndex index = build_pricing_index(snapshot.catalog);
  // std::unique drops only neighbouring repeats, so the sort must come first. It also puts YYYY-MM
  // months in date order.
  std::sort(months.begin(), months.end());
  months.erase(std::unique(months.begin(), months.end()), months.end());

  PricedMonths out;
  // The callback returns nothing, so a month's error leaves through this variable, which starts as
  // success.
  Status outcome;
  bool registered = with_store && with_store([&](TaskStore& store) {
    for (const std::string& month : months) {
      auto month_rows = priced_usage_for_range(store, month, index);
      if (!month_rows) {
        outcome = std::unexpected(month_rows.error());
        return;
      }
      if (out.rows.empty()) out.rows = std::move(*month_rows);
      else out.rows.insert(out.rows.end(), std::make_move_iterator(month_rows->begin()),
                           std::make_move_iterator(month_rows->end()));
    }
  });
  // Checked before `outcome`, which still says success if the callback never ran. An empty runner
  // ends here as well.
  if (!registered) return fail("任务存储尚未就绪");
  if (!outcome) return std::unexpected(outcome.error());
  out.status = std::move(snapshot.status);
  return out;
}

}  // namespace

Result<nlohmann::ordered_json> priced_usage_months(PricingState& pricing, const StoreRunner& with_store,
                                                   std::vector<std::string> months) {
  auto priced = price_months(pricing, with_store, std::move(months));
  if (!priced) return std::unexpected(priced.error());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const DailyUsageRow& row : priced->rows) rows.push_back(serialize_daily_usage(row));
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["rows"] = std::move(rows);
  result["pricing"] = serialize_pricing_status(priced->status);
  return result;
}

Result<std::string> priced_usage_months_text(PricingState& pricing, const StoreRunner& with_store,
                                             std::vector<std::string> months) {
  auto priced = price_months(pricing, with_store, std::move(months));
  if (!priced) return std::unexpected(priced.error());
  std::string text;
  // About 280 bytes a row.
  text.reserve(priced->rows.size() * 300 + 512);
  JsonWriter out(text);
  out.raw(R"({"rows":[)");
  for (std::size_t i = 0; i < priced->rows.size(); ++i) {
    // The comma goes before each row but the first, so an empty result stays a valid empty array.
    if (i > 0) out.raw(",");
    write_daily_usage(out, priced->rows[i]);
  }
  out.raw(R"(],"pricing":)");
  // Inserted raw because it is already JSON text; writing it as a string would quote it.
  out.raw(reply_text(serialize_pricing_status(priced->status)));
  out.raw("}");
  return text;
}

}  // namespace quillmoth::pricing
