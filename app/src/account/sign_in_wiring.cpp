/*
 * Connects the sign-in flows to the running application. `install_sign_in` builds the WeChat,
 * community and confirmation states over one clock and gives the last two the same desktop and
 * task pool; `deliver_site_links` later feeds site links to the community flow. The desktop sends
 * its browser and window calls through `on_main`, which runs them on the main thread and makes a
 * caller on another thread wait for the answer. Window watches are kept by label under a mutex,
 * since they may be set on one thread and looked up on another.
 */
#include "account/sign_in_wiring.h"

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "account/account_confirmation.h"
#include "account/community_site.h"
#include "account/community_sign_in.h"
#include "account/wechat_sign_in.h"
#include "seams/app_handle.h"
#include "seams/services.h"
#include "desktop/desktop_surfaces.h"
#include "seams/subsystem.h"
#include "desktop/windows/app_windows.h"
#include "platform/event_loop.h"
#include "platform/system_integration.h"
#include "platform/window_host.h"

namespace quillmoth::account {
namespace {

// The longest a caller on another thread is held up by a main loop that is busy or no longer
// turning.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

class ShellSignInDesktop final : public SignInDesktop, public std::enable_shared_from_this<ShellSignInDesktop> {
 public:
  ShellSignInDesktop(Services& services, std::stop_token stop) : app_(services), stop_(std::move(stop)) {}

  // Installs the close handler once the shell exists (after construction, for the weak self).
  void attach() {
    if (!shell().windows) return;
    // The window host keeps this handler, so a strong pointer here would tie the desktop's
    // lifetime to the host's.
    std::weak_ptr<ShellSignInDesktop> weak = weak_from_this();
    shell().windows->set_close_requested_handler([weak](const std::string& label) {
      auto self = weak.lock();
      // True lets the close go ahead, false refuses it. Only a confirmation window with a watch is
      // refused; other windows close as usual.
      if (!self || label != kConfirmWindowLabel) return true;
      if (auto watch = self->watch_of(label); watch && watch->close_requested) {
        watch->close_requested();
        return false;
      }
      return true;
    });
  }

  Status open_url(std::string_view url) override {
    return on_main<Status>([&, u = std::string(url)](DesktopSurfaces&) { return shell().system->open_url(u); });
  }
  Status open_login_window(std::optional<std::string> opener) override {
    return on_main<Status>([opener = std::move(opener)](DesktopSurfaces& s) mutable {
      return windows::open_login_window(s.ctx, std::move(opener));
    });
  }
  Status open_settings_window() override {
    return on_main<Status>([](DesktopSurfaces& s) { return windows::open_settings_window(s.ctx); });
  }
  // Only looks at the shared states, so it needs no trip to the main thread.
  bool settings_registered() const override { return app_.states.settings.get() != nullptr; }

  Result<std::string> open_account_confirm_window() override {
    return on_main<Result<std::string>>([](DesktopSurfaces& s) { return windows::open_account_confirm_window(s.ctx); });
  }
  void watch_window(const std::string& label, WindowWatch watch) override {
    std::lock_guard lock(mutex_);
    // A second watch for the same label replaces the first. Shared ownership lets a notice already
    // running finish on the old one.
    watches_[label] = std::make_shared<WindowWatch>(std::move(watch));
  }
  Result<bool> window_visible(const std::string& label) override {
    return on_main<Result<bool>>([&](DesktopSurfaces&) -> Result<bool> {
      auto st = shell().windows->window_state(label);
      if (!st) return fail(st.error());
      // A minimized window counts as not visible, even if the shell reports it as shown.
      return st->visible && !st->minimized;
    });
  }
  // The shell's show also de-iconifies a minimized window.
  Status unminimize_window(const std::string& label) override {
    return on_main<Status>([&](DesktopSurfaces&) -> Status {
      auto st = shell().windows->window_state(label);
      if (!st) return fail(st.error());
      return {};
    });
  }
  Status show_window(const std::string& label) override {
    return on_main<Status>([&](DesktopSurfaces&) { return shell().windows->show_window(label); });
  }
  Status focus_window(const std::string& label) override {
    return on_main<Status>([&](DesktopSurfaces&) { return shell().windows->focus_window(label); });
  }
  Status set_always_on_top(const std::string& label, bool on) override {
    return on_main<Status>([&](DesktopSurfaces&) { return shell().windows->set_always_on_top(label, on); });
  }
  Status destroy_window(const std::string& label) override {
    return on_main<Status>([&](DesktopSurfaces&) {
      Status st = shell().windows->close_window(label);
      // The shell tears the window down at once; its watch hears of it here.
      std::shared_ptr<WindowWatch> watch;
      {
        std::lock_guard lock(mutex_);
        if (auto it = watches_.find(label); it != watches_.end()) {
          watch = it->second;
          // Taken out before the notice runs, so destroying the same label again does not report
          // twice.
          watches_.erase(it);
        }
      }
      // Runs after the lock is released: a callback that called `watch_window` under it would
      // block on the same mutex.
      if (watch && watch->destroyed) watch->destroyed();
      return st;
    });
  }

 private:
  const ShellParts& shell() const { return app_.ports.shell; }

  // Hands out a shared copy, so the caller can run the callbacks without holding the lock; null
  // when the label has no watch.
  std::shared_ptr<WindowWatch> watch_of(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(label);
    return it == watches_.end() ? nullptr : it->second;
  }

  // Runs `fn` on the main thread with the desktop surfaces; their absence, or a main loop
  // that does not take the call in time, is an error.
  template <class R, class F>
  R on_main(F fn) {
    auto surfaces = app_.states.surfaces.get();
    if (!surfaces || !shell()) return R(fail(std::string("no desktop shell")));
    // At shutdown the main loop no longer turns: nothing waits for it.
    if (stop_.stop_requested()) return R(fail(std::string("the application is ending")));
    // The account state has a shutdown token of its own, and either of the two ends window calls.
    // The check comes before posting, so a caller does not sit out the full wait at shutdown.
    if (auto account = app_.states.account.get(); account && account->shutdown_token().stop_requested())
      return R(fail(std::string("the application is ending")));
    // Already on the main thread, the call runs in place. Posting it and then waiting would block
    // the very loop that has to run it.
    if (std::this_thread::get_id() == surfaces->ctx.main_thread) return fn(*surfaces);
    // Shared with the posted job, which may set the value after the caller has stopped waiting.
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    shell().loop->run_on_main([done, surfaces, fn]() mutable { done->set_value(fn(*surfaces)); });
    // Giving up does not cancel the job: after this error the window action may still take place.
    if (result.wait_for(kMainThreadWait) != std::future_status::ready)
      return R(fail(std::string("the window layer did not answer")));
    return result.get();
  }

  Services& app_;
  std::stop_token stop_;
  // Guards `watches_` only; it is not held while a watch's callbacks run.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WindowWatch>> watches_;
};

}  // namespace

std::shared_ptr<SignInDesktop> make_shell_sign_in_desktop(Services& services, std::stop_token stop) {
  auto desktop = std::make_shared<ShellSignInDesktop>(services, std::move(stop));
  desktop->attach();
  return desktop;
}

void install_sign_in(Services& services, std::shared_ptr<SignInDesktop> desktop, std::stop_token stop) {
  auto account = services.states.account.get();
  // Whether there is an account state is settled here, once. With one, the flows share its clock,
  // and the captured pointer keeps it alive; without one they use the steady clock.
  MonotonicClock clock = [account] { return account ? account->now() : std::chrono::steady_clock::now(); };
  // The states keep plain pointers to the pool and, below, to the folders, so `services` must
  // outlive them.
  TaskPool* pool = &services.pool;
  auto post = [pool](std::function<void()> job) { pool->post(std::move(job)); };
  services.states.wechat_scans.put(std::make_shared<WechatState>(clock));
  CommunityPorts community;
  community.clock = clock;
  const platform::KnownFolders* folders = &services.folders;
  community.env = [folders](const std::string& name) { return folders->env(name); };
  community.desktop = desktop;
  community.post = post;
  services.states.community_flows.put(std::make_shared<CommunityState>(std::move(community)));
  ConfirmationPorts confirm;
  confirm.desktop = desktop;
  confirm.clock = clock;
  confirm.post = post;
  confirm.stop = std::move(stop);
  services.states.confirmations.put(std::make_shared<ConfirmationState>(std::move(confirm)));
  // Moved only now, because the community and confirmation ports above each took a copy.
  services.states.sign_in_desktop.put(std::move(desktop));
}

void deliver_site_links(AppHandle& app, const std::vector<std::string>& links) {
  auto account = app.states().account.get();
  auto flows = app.states().community_flows.get();
  auto confirmations = app.states().confirmations.get();
  // Links that arrive while one of the three states is absent are dropped without an error.
  if (!account || !flows || !confirmations) return;
  handle_community_deep_link(account, flows, confirmations, links);
}

}  // namespace quillmoth::account
