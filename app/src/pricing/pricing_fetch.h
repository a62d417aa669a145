// The catalogue check against the price service: a conditional GET, the reply checks,
// the version rule, storing and installing an accepted catalogue, and the refresh loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pricing/catalog.h"
#include "pricing/pricing_state.h"
#include "base/service_thread.h"
#include "base/util/result.h"

namespace quillmoth::pricing {

// Accepts a downloaded catalogue against the one in use: a higher version always, an
// equal one only with identical content; else
// "价格版本倒退或同版本内容发生变化，已保留旧缓存".
Status check_pricing_version(const Published* in_use, const Published& downloaded);

// Runs one check when one is due (or at once with `force`) and applies its outcome to
// the state. True when a check was carried out (successful or not); false when none was
// due or another check is running. Never fails: the outcome is in the state's status.
bool fetch_pricing_catalog(PricingState& state, bool force);

// The refresh command: a forced check, `on_checked` when one ran, then the status.
PricingStatus refresh_pricing(PricingState& state, const std::function<void()>& on_checked);

// The background loop "quillmoth-price": an unforced check, `on_checked` ("pricing-updated")
// after each check that ran, then 60 seconds' pause, until stopped. Its thread is joined
// by stop() or by destruction.
inline constexpr std::string_view kPricingThreadName = "quillmoth-price";
inline constexpr std::chrono::seconds kPricingPassInterval{60};

class PricingRefresher {
 public:
  PricingRefresher() = default;
  ~PricingRefresher() { stop(); }
  PricingRefresher(const PricingRefresher&) = delete;
  PricingRefresher& operator=(const PricingRefresher&) = delete;

  // Starts the loop over `state`; `on_checked` runs on the loop's thread. Fails with the
  // thread's error, or when it is already running.
  Status start(std::shared_ptr<PricingState> state, std::function<void()> on_checked);

  // Ends the pause at once or waits out the check under way, then joins the thread. Safe
  // when never started, and when called twice.
  void stop();

 private:
  ServiceThread thread_;
};

// Builds the state for `cache_dir`, for the application to register; starts nothing.
std::shared_ptr<PricingState> init_pricing_state(const std::filesystem::path& cache_dir);

}  // namespace quillmoth::pricing
