/*
 * Carries one account question from request to answer. confirmation_request_and_wait holds the
 * turn lock, stores the request with an AnswerChannel, opens the window and blocks on that
 * channel. A page's reply, a closed window and a failed focus all go through resolve, which takes
 * the pending request out under pending_mutex_ and then wakes the waiter. Since taking it out and
 * answering go together, the first resolve for an id decides and later ones find nothing.
 */
#include "account/account_confirmation.h"

#include <thread>

#include "base/util/log.h"
#include "base/util/uuid.h"

namespace quillmoth::account {
namespace {

constexpr std::string_view kLogTarget = "account";

// The destroyed signal of one window: sent once, waited for with a bound.
struct DoneSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void send() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
  // The predicate covers a signal sent before the wait began. The return does not tell whether the
  // signal came or the bound ran out.
  void wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, bound, [&] { return done; });
  }
};

void confirmation_focus_task(const std::shared_ptr<ConfirmationState>& state, const std::string& label,
                             const std::string& id) {
  // This reference outlives both sleeps because the posted lambda owns a share of the state.
  const auto& ports = state->ports();
  // An answer that came first ends the question and destroys the window; the window then
  // must not be shown again, nor the next question's window touched by this late check.
  auto still_asked = [&] {
    auto pending = state->pending_request(state->now());
    return pending && pending->id == id;
  };
  std::this_thread::sleep_for(ports.timings.focus_check);
  if (ports.stop.stop_requested() || !still_asked()) return;
  auto visible = ports.desktop->window_visible(label);
  // A failed visibility query counts as not visible, so the window is brought forward in that case
  // too.
  if (!visible || !*visible) {
    // Each step runs only if the one before succeeded; the first failure answers no, so the flow
    // does not wait out its deadline behind a window nobody can see.
    Status st = ports.desktop->unminimize_window(label);
    if (st) st = ports.desktop->show_window(label);
    if (st) st = ports.desktop->focus_window(label);
    if (!st) {
      log::warn(kLogTarget, "could not focus account confirmation", {{"error", st.error()}});
      state->resolve(id, false, state->now());
      return;
    }
  }
  std::this_thread::sleep_for(ports.timings.on_top_off);
  if (ports.stop.stop_requested() || !still_asked()) return;
  (void)ports.desktop->set_always_on_top(label, false);
}

}  // namespace

std::string_view confirmation_kind_word(ConfirmationKind kind) {
  switch (kind) {
    case ConfirmationKind::authorize_web: return "authorize-web";
    case ConfirmationKind::switch_desktop: return "switch-desktop";
    case ConfirmationKind::notice: return "notice";
  }
  // Reached only by a value outside the enumerators.
  return "notice";
}

ConfirmationRequest new_confirmation_request(ConfirmationKind kind) {
  ConfirmationRequest r;
  r.id = new_uuid_v4();
  r.kind = kind;
  return r;
}

OrderedJson write_confirmation_request(const ConfirmationRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["kind"] = confirmation_kind_word(r.kind);
  if (r.account) j["account"] = write_account_profile(*r.account);
  if (r.current_account) j["currentAccount"] = write_account_profile(*r.current_account);
  if (r.community_host) j["communityHost"] = *r.community_host;
  if (r.message) j["message"] = *r.message;
  j["expiresAt"] = r.expires_at;
  return j;
}

void AnswerChannel::send(bool v) {
  {
    std::lock_guard lock(mutex);
    // The first value stands, and nothing is accepted after close. A value sent before close stays
    // readable, since close leaves it in place.
    if (value || closed) return;
    value = v;
  }
  cv.notify_all();
}

void AnswerChannel::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  cv.notify_all();
}

ConfirmationState::ConfirmationState(ConfirmationPorts ports) : ports_(std::move(ports)) {
  // now() calls the clock without a check, and calling an empty std::function throws.
  if (!ports_.clock) ports_.clock = [] { return std::chrono::steady_clock::now(); };
  if (!ports_.wall) ports_.wall = [] { return std::chrono::system_clock::now(); };
}

bool ConfirmationState::resolve(std::string_view id, bool approved, Instant now) {
  std::shared_ptr<AnswerChannel> answer;
  bool yes = false;
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_ || pending_->request.id != id) return false;
    // The deadline itself is already too late: with 120 s to answer, an approval at 119.9 s is yes
    // and one at 120 s is no. Both return true, because the request was pending and is now
    // withdrawn.
    yes = approved && now < pending_->deadline;
    answer = std::move(pending_->answer);
    pending_.reset();
  }
  // Sent after pending_mutex_ is released, so that lock and the channel's are not nested.
  answer->send(yes);
  return true;
}

std::optional<ConfirmationRequest> ConfirmationState::pending_request(Instant now) const {
  std::lock_guard lock(pending_mutex_);
  if (!pending_ || now >= pending_->deadline) return std::nullopt;
  return pending_->request;
}

void ConfirmationState::store(Pending pending) {
  std::shared_ptr<AnswerChannel> leftover;
  {
    std::lock_guard lock(pending_mutex_);
    // The old channel is saved before the assignment overwrites it, so that a flow still waiting
    // on it can be woken below.
    if (pending_) leftover = std::move(pending_->answer);
    pending_ = std::move(pending);
  }
  if (leftover) leftover->close();
}

Result<bool> confirmation_request_and_wait(const std::shared_ptr<ConfirmationState>& state,
                                           ConfirmationRequest request, Instant deadline) {
  const auto& ports = state->ports();
  // Declared first and so released last, after the wait for the window's destruction. The clock is
  // read only once the turn is granted, which makes time spent queueing count against the
  // deadline.
  std::unique_lock turn(state->turn);
  Instant now = state->now();
  if (now >= deadline || ports.stop.stop_requested()) return false;

  const auto wall = ports.wall().time_since_epoch();
  const auto left = deadline - now;
  // A wall clock set before 1970 is raised to 0, so the cast to unsigned cannot wrap. The
  // remaining monotonic time is then added: a 150 s request that queued for 30 s expires 120000 ms
  // from now.
  const auto wall_ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
  request.expires_at =
      static_cast<std::uint64_t>(wall_ms + std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  const std::string id = request.id;
  auto answer = std::make_shared<AnswerChannel>();
  // Stored before the window opens, so a page that asks at once finds its request. The id was
  // copied above because the request is moved here.
  state->store({std::move(request), deadline, answer});

  auto label = ports.desktop->open_account_confirm_window();
  if (!label) {
    state->resolve(id, false, state->now());
    log::warn(kLogTarget, "could not create account confirmation", {{"error", label.error()}});
    return fail(std::string(kConfirmWindowFailed));
  }
  auto destroyed = std::make_shared<DoneSignal>();
  // The window callbacks hold the state weakly and do not prolong its life; the destroyed signal
  // is shared, so a callback that comes after the bounded wait still has a valid object.
  std::weak_ptr<ConfirmationState> weak = state;
  ports.desktop->watch_window(*label, WindowWatch{
      [weak, id] {
        if (auto s = weak.lock()) s->resolve(id, false, s->now());
      },
      [weak, id, destroyed] {
        if (auto s = weak.lock()) s->resolve(id, false, s->now());
        destroyed->send();
      }});
  ports.post([state, l = *label, id] { confirmation_focus_task(state, l, id); });

  bool outcome = false;
  {
    std::unique_lock lock(answer->mutex);
    for (;;) {
      if (answer->value) {
        outcome = *answer->value;
        break;
      }
      if (answer->closed || state->now() >= deadline || ports.stop.stop_requested()) break;
      const auto remaining = deadline - state->now();
      // Neither a stop request nor an injected clock notifies this channel, hence the short naps:
      // at most one poll, or less when the deadline is nearer (20 ms left means 20 ms, not 50).
      answer->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(remaining, ports.timings.poll));
    }
  }
  // Withdraws a request that ended by deadline or shutdown; after an answer its id is no longer
  // pending and this does nothing.
  state->resolve(id, false, state->now());
  if (ports.stop.stop_requested()) return outcome;  // the windows go with the application
  (void)ports.desktop->set_always_on_top(*label, false);
  (void)ports.desktop->destroy_window(*label);
  destroyed->wait_for(ports.timings.destroy_wait);
  return outcome;
}

Result<OrderedJson> confirmation_get(const ConfirmationState& state, std::string_view window) {
  if (window != kConfirmWindowLabel) return fail(std::string(kConfirmWrongWindow));
  auto pending = state.pending_request(state.now());
  if (!pending) return OrderedJson(nullptr);
  return write_confirmation_request(*pending);
}

Status confirmation_respond(ConfirmationState& state, std::string_view window, std::string_view id, bool approved) {
  if (window != kConfirmWindowLabel) return fail(std::string(kConfirmWrongWindow));
  // A late approval still reports success here, though the waiting flow hears no.
  if (!state.resolve(id, approved, state.now())) return fail(std::string(kConfirmEnded));
  return {};
}

}  // namespace quillmoth::account
