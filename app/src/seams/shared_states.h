// The application's shared states as typed members: each is registered once (by the run
// sequence or the set-up step) and read by the commands and services that need it.
#pragma once

#include "base/state_slot.h"

namespace quillmoth {

class LogWriterGuard;
class SettingsState;
class CollectorState;
class UsageStatus;
class InboxWatcher;
class DeepLinkFacility;
struct DesktopSurfaces;
namespace pricing {
class PricingState;
}
namespace monitors {
struct WorkUsageState;
}  // namespace monitors
namespace account {
class AccountState;
class WechatState;
class CommunityState;
class ConfirmationState;
class SignInDesktop;
}  // namespace account

// Registered in this order by set-up: the log writer guard, the settings record, the
// store, the usage status, then the pricing state. The desktop surfaces (with the
// main-window position) are registered when the shell has built them. A subsystem that
// brings a shared state adds its member here.
struct SharedStates {
  StateSlot<LogWriterGuard> log_guard;        // keeps the background log writer alive
  StateSlot<SettingsState> settings;          // the settings record behind the settings lock
  StateSlot<CollectorState> store;            // the task store behind the store lock
  StateSlot<UsageStatus> usage_status;        // the per-source usage collection status
  StateSlot<pricing::PricingState> pricing;   // the price catalogue
  StateSlot<DesktopSurfaces> surfaces;        // panel, windows and tray; none without a display
  StateSlot<DeepLinkFacility> deep_links;     // the links of this and later launches
  StateSlot<InboxWatcher> inbox;              // the event inbox's watch, once started
  StateSlot<monitors::WorkUsageState> work_usage;  // the Codex Work usage lock and cache
  StateSlot<account::AccountState> account;   // the account session and its ports
  StateSlot<account::WechatState> wechat_scans;        // the WeChat QR sessions in flight
  StateSlot<account::CommunityState> community_flows;  // the community sign-ins in flight
  StateSlot<account::ConfirmationState> confirmations;  // the account confirmation window's question
  StateSlot<account::SignInDesktop> sign_in_desktop;   // the browser and windows the sign-in opens
};

}  // namespace quillmoth
