// The account confirmation: one question at a time shown in the dedicated window
// "account-confirm" (an account switch, a site's request to use the desktop account, or a
// notice), answered there, by closing the window or by its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_state.h"
#include "account/records.h"
#include "account/sign_in_desktop.h"
#include "base/util/fifo_mutex.h"
#include "base/util/result.h"

namespace quillmoth::account {

inline constexpr std::string_view kConfirmWindowLabel = "account-confirm";
inline constexpr std::string_view kConfirmWindowFailed = "无法显示账号确认窗口，请重试";
inline constexpr std::string_view kConfirmWrongWindow = "账号确认只能在专用窗口中操作";
inline constexpr std::string_view kConfirmEnded = "本次账号确认已结束";

enum class ConfirmationKind { authorize_web, switch_desktop, notice };

// "authorize-web", "switch-desktop", "notice".
std::string_view confirmation_kind_word(ConfirmationKind kind);

struct ConfirmationRequest {
  std::string id;  // UUID v4; the answer repeats it
  ConfirmationKind kind = ConfirmationKind::notice;
  std::optional<AccountProfile> account;
  std::optional<AccountProfile> current_account;
  std::optional<std::string> community_host;
  std::optional<std::string> message;
  std::uint64_t expires_at = 0;  // Unix milliseconds; set when the request is shown
};

// A request of that kind with a fresh id, nothing else filled, expiresAt 0.
ConfirmationRequest new_confirmation_request(ConfirmationKind kind);

// Compact JSON in member order (id, kind, account, currentAccount, communityHost, message,
// expiresAt); absent members are left out, expiresAt is always last.
OrderedJson write_confirmation_request(const ConfirmationRequest& request);

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using TaskPoster = std::function<void(std::function<void()>)>;

// Delays of the confirmation window; tests shorten them.
struct ConfirmationTimings {
  std::chrono::milliseconds focus_check{600};  // the page may show the window itself first
  std::chrono::milliseconds on_top_off{900};   // after that, it no longer stays on top
  std::chrono::milliseconds destroy_wait{2000};
  std::chrono::milliseconds poll{50};  // how often a wait looks at the (injectable) clock
};

struct ConfirmationPorts {
  std::shared_ptr<SignInDesktop> desktop;
  MonotonicClock clock;  // steady_clock::now when empty
  WallClock wall;        // system_clock::now when empty
  TaskPoster post;       // runs the focus task (on the shared task pool)
  std::stop_token stop;  // at shutdown every wait ends with no and no window is touched
  ConfirmationTimings timings;
};

// One yes/no answer, sent at most once; a channel closed without a value reads as no.
struct AnswerChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<bool> value;
  bool closed = false;
  void send(bool v);
  void close();
};

class ConfirmationState {
 public:
  explicit ConfirmationState(ConfirmationPorts ports);

  // Held by one flow from before its window opens until its window is gone.
  FifoMutex turn;

  // Answers the pending request when its id matches byte for byte: it leaves the state and
  // its flow hears yes only when `approved` and `now` is before its deadline. False (and
  // nothing changes) for any other id or when nothing is pending.
  bool resolve(std::string_view id, bool approved, Instant now);
  // A copy of the pending request while its deadline has not passed.
  std::optional<ConfirmationRequest> pending_request(Instant now) const;

  Instant now() const { return ports_.clock(); }
  const ConfirmationPorts& ports() const { return ports_; }

 private:
  friend Result<bool> confirmation_request_and_wait(const std::shared_ptr<ConfirmationState>&, ConfirmationRequest,
                                                   Instant);
  struct Pending {
    ConfirmationRequest request;
    Instant deadline;
    std::shared_ptr<AnswerChannel> answer;
  };
  // Stores the shown request; a leftover of an abandoned flow is dropped (its channel closes).
  void store(Pending pending);

  ConfirmationPorts ports_;
  mutable std::mutex pending_mutex_;
  std::optional<Pending> pending_;
};

// Shows `request` when its turn comes and waits for the answer: yes only for an approval
// before `deadline` (monotonic); no when declined, closed, past the deadline (also when
// the deadline passed while it waited for its turn: no window then), or when the window
// could not be brought forward; "无法显示账号确认窗口，请重试" when the window cannot be
// made. The window is destroyed before the next request is shown (waiting at most 2 s).
// At shutdown (the ports' stop) the wait ends at once with no.
Result<bool> confirmation_request_and_wait(const std::shared_ptr<ConfirmationState>& state,
                                           ConfirmationRequest request, Instant deadline);

// `account_confirmation_get`: the pending request (JSON) or null; only for the window
// labelled "account-confirm", else "账号确认只能在专用窗口中操作".
Result<OrderedJson> confirmation_get(const ConfirmationState& state, std::string_view window);
// `account_confirmation_respond`: the same window check; "本次账号确认已结束" when `id` is
// not the pending request.
Status confirmation_respond(ConfirmationState& state, std::string_view window, std::string_view id, bool approved);

}  // namespace quillmoth::account
