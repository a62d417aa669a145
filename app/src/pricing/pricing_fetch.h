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

namespace quillmoth::net {
class HttpClient;
}

namespace quillmoth::pricing {

// Accepts a downloaded catalogue against the one in use: a higher version always, an
// equal one only with identical content; else
// "价格版本倒退或同版本内容发生变化，已保留旧缓存".
Status check_pricing_version(const Published* in_use, const Published& downloaded);

// The price service's HTTP client, made by the first check that needs it and kept, so
// that later checks reuse its kept-alive connection. For one thread at a time.
class PriceClient {
 public:
  // The kept client; made now when there is none (a failure is tried again next time).
  Result<std::shared_ptr<net::HttpClient>> get(const PricingState& state);

 private:
  std::shared_ptr<net::HttpClient> client_;
};

// Runs one check when one is due (or at once with `force`) and applies its outcome to
// the state. True when a check was carried out (successful or not); false when none was
// due, another check is running, or `stop` was requested while the check ran: that ends
// the download at once and changes nothing. The check takes its HTTP client from
// `client` (none: one made for this check). Never fails: the outcome is in the state's
// status.
bool fetch_pricing_catalog(PricingState& state, bool force, PriceClient* client = nullptr,
                           std::stop_token stop = {});

// The refresh command: a forced check, `on_checked` when one ran, then the status.
PricingStatus refresh_pricing(PricingState& state, const std::function<void()>& on_checked);

// The background loop "quillmoth-price": an unforced check, `on_checked` ("pricing-updated")
// after each check that ran, then 60 seconds' pause, until stopped; every check reuses
// one HTTP client. Its thread is joined by stop() or by destruction.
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

  // Ends the pause, or the check under way, at once, then joins the thread. Safe when
  // never started, and when called twice.
  void stop();

 private:
  ServiceThread thread_;
};

// Builds the state for `cache_dir`, for the application to register; starts nothing.
std::shared_ptr<PricingState> init_pricing_state(const std::filesystem::path& cache_dir);

}  // namespace quillmoth::pricing
