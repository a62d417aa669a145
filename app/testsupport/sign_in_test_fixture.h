// The sign-in tests' world: the account fixture (HTTPS stand-in, test clock, recorded
// events and logs) with the WeChat, community and confirmation states over a recording
// desktop whose confirmation window the test answers, closes or lets time out.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "account/account_confirmation.h"
#include "account_test_fixture.h"
#include "account/community_sign_in.h"
#include "account/sign_in_desktop.h"
#include "account/wechat_sign_in.h"
#include "base/task_pool.h"

namespace quillmoth::account::testing {

// Stands in for the desktop and builds the states that drive it. The fake records URLs and window
// requests, answers with the outcome its flags choose, and keeps the window callbacks so that a
// test can play the user. The fixture gives one fake, one pool and one test clock to both the
// confirmation and the community state, so their work meets in the same counters. A confirmation
// runs on other threads while the test waits: the fake's mutex covers what it records, and no
// callback runs while it is held.
class FakeSignInDesktop final : public SignInDesktop {
 public:
  Status open_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    urls.emplace_back(url);
    return browser_works ? Status{} : fail("no browser");
  }
  Status open_login_window(std::optional<std::string> opener) override {
    std::lock_guard lock(mutex);
    // Counted before the flag is read, so a refused window still shows up as an attempt.
    ++login_opened;
    login_opener = std::move(opener);
    return login_works ? Status{} : fail("no window");
  }
  Status open_settings_window() override {
    std::lock_guard lock(mutex);
    ++settings_opened;
    return settings_works ? Status{} : fail("settings window failed");
  }
  bool settings_registered() const override { return true; }
  Result<std::string> open_account_confirm_window() override {
    std::lock_guard lock(mutex);
    // A refusal returns before the count: confirm_windows holds only windows that were built,
    // unlike login_opened and settings_opened.
    if (!confirm_works) return fail("cannot build window");
    ++confirm_windows;
    open = true;
    return std::string(kConfirmWindowLabel);
  }
  void watch_window(const std::string&, WindowWatch w) override {
    std::lock_guard lock(mutex);
    watch = std::move(w);
  }
  Result<bool> window_visible(const std::string&) override { return shown; }
  Status unminimize_window(const std::string&) override { return {}; }
  Status show_window(const std::string&) override {
    if (!show_works) return fail("show refused");
    std::lock_guard lock(mutex);
    if (!open) return fail("no such window");  // as a destroyed window would answer
    shown = true;
    return {};
  }
  Status focus_window(const std::string&) override { return {}; }
  Status set_always_on_top(const std::string&, bool) override { return {}; }
  Status destroy_window(const std::string&) override {
    // The callbacks are taken out under the lock and called after it is released, because the
    // mutex is not recursive and a callback may call the desktop again. Taking them also means
    // that a second destroy raises the count but calls nothing.
    WindowWatch w;
    {
      std::lock_guard lock(mutex);
      open = false;
      shown = false;
      w = std::move(watch);
      watch = {};
      ++destroyed;
    }
    if (w.destroyed) w.destroyed();
    return {};
  }
  // The user presses the window's close button.
  void press_close() {
    WindowWatch w;
    {
      std::lock_guard lock(mutex);
      // Copied, not moved: closing is only a request, and the destroyed callback must still be
      // there for destroy_window.
      w = watch;
    }
    if (w.close_requested) w.close_requested();
  }

  std::mutex mutex;
  std::vector<std::string> urls;
  int login_opened = 0, settings_opened = 0, confirm_windows = 0, destroyed = 0;
  std::optional<std::string> login_opener;
  // Set these before the flow starts: show_window reads show_works ahead of taking the mutex.
  bool browser_works = true, login_works = true, settings_works = true, confirm_works = true, show_works = true;
  // Atomic because wait_confirmation reads open, and window_visible reads shown, without the
  // mutex.
  std::atomic<bool> open{false}, shown{false};
  WindowWatch watch;
};

class SignInFixture : public AccountFixture {
 protected:
  SignInFixture() {
    ConfirmationPorts c;
    c.desktop = desktop;
    c.clock = [this] { return clock.now(); };
    c.post = [this](std::function<void()> job) { pool.post(std::move(job)); };
    c.stop = shutdown.get_token();
    c.timings = {std::chrono::milliseconds(5), std::chrono::milliseconds(5), std::chrono::milliseconds(500),
                 std::chrono::milliseconds(5)};
    confirmations = std::make_shared<ConfirmationState>(std::move(c));
    scans = std::make_shared<WechatState>([this] { return clock.now(); });
    CommunityPorts p;
    p.clock = [this] { return clock.now(); };
    p.env = [this](const std::string& name) { return folders.env(name); };
    p.desktop = desktop;
    p.post = [this](std::function<void()> job) { pool.post(std::move(job)); };
    flows = std::make_shared<CommunityState>(std::move(p));
  }
  // Posted jobs use the states and the clock, so they must end before any member is destroyed.
  ~SignInFixture() override { pool.wait_idle(); }

  // Waits (real time, bounded) until a confirmation is shown; gives it.
  std::optional<ConfirmationRequest> wait_confirmation(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    // The bound runs on the steady clock, since the test clock may stand still; the request's own
    // age is judged by the test clock.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      // A request can be pending before its window is built, so both are needed. The window need
      // not be visible yet.
      if (auto r = confirmations->pending_request(clock.now()); r && desktop->open) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
  // Answers the confirmation when it shows, from another thread.
  std::jthread answer_when_shown(bool approved) {
    // Keep the returned thread in a variable: its destructor joins, so dropping it blocks the
    // caller until the answer is given or ten seconds pass without a confirmation.
    return std::jthread([this, approved] {
      if (auto r = wait_confirmation()) (void)confirmation_respond(*confirmations, kConfirmWindowLabel, r->id, approved);
    });
  }
  // Signs a user in by SMS (the desktop account).
  void sign_in(const std::string& mobile) { ASSERT_TRUE(sign_in_with(*state, mobile_login(mobile))); }
  std::optional<std::string> cached_user() {
    auto c = cached();
    return c ? std::optional<std::string>(c->user_id) : std::nullopt;
  }

  // Declared ahead of the states, so these outlive them on destruction.
  std::stop_source shutdown;
  TaskPool pool{2, "signin-test"};
  std::shared_ptr<FakeSignInDesktop> desktop = std::make_shared<FakeSignInDesktop>();
  std::shared_ptr<ConfirmationState> confirmations;
  std::shared_ptr<WechatState> scans;
  std::shared_ptr<CommunityState> flows;
};

}  // namespace quillmoth::account::testing
