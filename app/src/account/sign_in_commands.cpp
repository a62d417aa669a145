/*
 * Registers the sign-in, sign-out and confirmation commands by name, each with a small lambda that
 * hands its arguments to the account functions. The descriptors after a lambda say where its
 * parameters come from and stand in the same order as the parameters. Shared states arrive as
 * shared pointers, while the desktop, and the confirmations for community_exchange, are looked up
 * through the AppHandle when the command runs. Results without a JSON form of their own here go
 * through a writer function, and failures keep their text.
 */
#include "account/sign_in_commands.h"

#include "account/account_commands.h"
#include "account/account_confirmation.h"
#include "account/community_exchange.h"
#include "account/community_site.h"
#include "account/community_sign_in.h"
#include "account/sign_in_desktop.h"
#include "account/sms_sign_in.h"
#include "account/wechat_sign_in.h"
#include "seams/app_handle.h"

namespace quillmoth::account {
namespace {

using args::App;
using args::Optional;
using args::Required;
using args::State;
using args::Window;

using AccountPtr = std::shared_ptr<AccountState>;
using ScansPtr = std::shared_ptr<WechatState>;
using FlowsPtr = std::shared_ptr<CommunityState>;

// Used by open_login alone; wechat_open reports a missing desktop with kBrowserFailed.
constexpr const char* kNoDesktop = "无法打开窗口：桌面界面尚未就绪";

// T is deduced from both arguments, so the writer must take exactly the type the Result holds. The
// writer runs only on success.
template <class T>
Result<OrderedJson> as_json(Result<T> r, OrderedJson (*write)(const T&)) {
  if (!r) return fail(r.error());
  return write(*r);
}

// Gives a shared pointer, so the desktop outlives the call that uses it. It is null while no
// desktop has been set, and callers must check.
std::shared_ptr<SignInDesktop> desktop_of(AppHandle& app) { return app.states().sign_in_desktop.get(); }

}  // namespace

void register_sign_in_commands(CommandRegistry& r) {
  // Each descriptor pairs a name with the SharedStates member to read. The name "state" serves
  // both the account and the confirmation state, which works because no command below lists both
  // descriptors.
  const State<AccountState> state{"state", &SharedStates::account};
  const State<WechatState> scans{"scans", &SharedStates::wechat_scans};
  const State<CommunityState> flows{"flows", &SharedStates::community_flows};
  const State<ConfirmationState> confirmations{"state", &SharedStates::confirmations};

  r.add("open_login", [](AppHandle& app, std::string window) -> Status {
    auto desktop = desktop_of(app);
    if (!desktop) return fail(std::string(kNoDesktop));
    // An empty window name is passed as no name at all.
    return desktop->open_login_window(window.empty() ? std::nullopt : std::optional(std::move(window)));
  }, App{}, Window{});
  r.add("account_send_sms", [](AccountPtr s, std::string mobile) { return send_sms_code(*s, mobile); },
        state, Required<std::string>{"mobile"});
  // The AppHandle goes unused here, but its parameter must stay as long as App{} is in the list,
  // because the two are matched by position. An absent rememberMe reaches sign_in_by_sms as an
  // empty optional, so the default is chosen there.
  r.add("account_login_mobile",
        [](AccountPtr s, AppHandle&, std::string mobile, std::string code, std::optional<bool> remember) {
          return as_json(sign_in_by_sms(*s, mobile, code, remember), write_account_profile);
        },
        state, App{}, Required<std::string>{"mobile"}, Required<std::string>{"code"}, Optional<bool>{"rememberMe"});
  // Being signed out is a success without a profile, so this uses write_optional_profile and not
  // as_json with write_account_profile.
  r.add("account_get_profile", [](AccountPtr s, AppHandle&) -> Result<OrderedJson> {
    auto profile = get_profile(*s);
    if (!profile) return fail(profile.error());
    return write_optional_profile(*profile);
  }, state, App{});
  r.add("account_logout", [](AccountPtr s, AppHandle&) { return sign_out(*s); }, state, App{});

  r.add("wechat_available", [](AccountPtr s) { return wechat_available(*s); }, state);
  r.add("wechat_create", [](AccountPtr s, ScansPtr w) { return wechat_create(*s, *w); }, state, scans);
  // The desktop is checked before the scan state is touched, so a missing one fails without any
  // effect on the session.
  r.add("wechat_open", [](AppHandle& app, ScansPtr w, std::string id) -> Status {
    auto desktop = desktop_of(app);
    if (!desktop) return fail(std::string(kBrowserFailed));
    return wechat_open(*w, *desktop, id);
  }, App{}, scans, Required<std::string>{"sessionId"});
  r.add("wechat_status", [](AccountPtr s, ScansPtr w, std::string id) { return wechat_status(*s, *w, id); },
        state, scans, Required<std::string>{"sessionId"});
  r.add("wechat_bind_mobile",
        [](AccountPtr s, ScansPtr w, std::string id, std::string mobile, std::string code) {
          return wechat_bind_mobile(*s, *w, id, mobile, code);
        },
        state, scans, Required<std::string>{"sessionId"}, Required<std::string>{"mobile"}, Required<std::string>{"code"});
  // The parameter order differs from that of wechat_exchange itself: the AppHandle sits between
  // the states and the id, as App{} does in the list.
  r.add("wechat_exchange",
        [](AccountPtr s, ScansPtr w, AppHandle&, std::string id, std::optional<bool> remember) {
          return as_json(wechat_exchange(*s, *w, id, remember), write_account_profile);
        },
        state, scans, App{}, Required<std::string>{"sessionId"}, Optional<bool>{"rememberMe"});
  r.add("wechat_cancel", [](AccountPtr s, ScansPtr w, std::string id) { return wechat_cancel(*s, *w, id); },
        state, scans, Required<std::string>{"sessionId"});

  // The community results are turned into JSON by their own writers, while the WeChat calls above,
  // except the exchange, are returned as they are.
  r.add("community_create", [](AccountPtr s, FlowsPtr f) { return as_json(community_create(*s, *f), write_handle); },
        state, flows);
  r.add("community_open", [](FlowsPtr f, AppHandle&, std::string id) { return community_open(*f, id); },
        flows, App{}, Required<std::string>{"requestId"});
  r.add("community_status",
        [](AccountPtr s, FlowsPtr f, std::string id) {
          return as_json(community_status(*s, *f, id), write_community_status);
        },
        state, flows, Required<std::string>{"requestId"});
  r.add("community_exchange",
        [](AccountPtr s, FlowsPtr f, AppHandle& app, std::string id, std::optional<bool> remember) -> Result<OrderedJson> {
          // Fetched here and not through a descriptor, so a missing confirmation state gives
          // kConfirmWindowFailed before the exchange begins. The shared pointer itself is passed
          // on, not a reference to what it holds.
          auto confirmations = app.states().confirmations.get();
          if (!confirmations) return fail(std::string(kConfirmWindowFailed));
          return as_json(community_exchange(*s, *f, confirmations, id, remember), write_account_profile);
        },
        state, flows, App{}, Required<std::string>{"requestId"}, Optional<bool>{"rememberMe"});
  r.add("community_cancel", [](AccountPtr s, FlowsPtr f, std::string id) { return community_cancel(*s, *f, id); },
        state, flows, Required<std::string>{"requestId"});
  r.add("community_open_site", [](AccountPtr s, FlowsPtr f, AppHandle&) { return community_open_site(*s, *f); },
        state, flows, App{});

  // The window name is filled in by Window{} and not by a named argument, and both confirmation
  // commands pass it on with the request.
  r.add("account_confirmation_get",
        [](std::string window, std::shared_ptr<ConfirmationState> c) { return confirmation_get(*c, window); },
        Window{}, confirmations);
  // `approved` is required, unlike rememberMe, so there is no default answer to a confirmation.
  r.add("account_confirmation_respond",
        [](std::string window, std::shared_ptr<ConfirmationState> c, std::string id, bool approved) {
          return confirmation_respond(*c, window, id, approved);
        },
        Window{}, confirmations, Required<std::string>{"id"}, Required<bool>{"approved"});
}

}  // namespace quillmoth::account
