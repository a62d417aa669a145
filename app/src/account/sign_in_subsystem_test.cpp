// The sign-in subsystem over the services: its states join the shared states, its
// commands register cleanly, and its stop ends a confirmation wait with no at once.
#include "account/sign_in_subsystem.h"

#include <gtest/gtest.h>

#include <chrono>

#include "account/account_confirmation.h"
#include "seams/app_handle.h"
#include "test_services.h"
#include "ipc/command_dispatcher.h"

namespace quillmoth::account {
namespace {
using namespace std::chrono_literals;

TEST(SignInSubsystem, RegistersItsStatesAndCommandsAndItsStopEndsTheWaits) {
  quillmoth::testing::TestServices test_services;
  Services& services = test_services.services;
  auto subsystem = make_sign_in_subsystem(services);
  ASSERT_NE(services.states.wechat_scans.get(), nullptr);
  ASSERT_NE(services.states.community_flows.get(), nullptr);
  ASSERT_NE(services.states.sign_in_desktop.get(), nullptr);
  auto confirmations = services.states.confirmations.get();
  ASSERT_NE(confirmations, nullptr);

  AppHandle app{services};
  CommandDispatcher dispatcher{&app, app.states(), services.pool};
  CommandRegistry registry{dispatcher};
  subsystem->register_commands(registry);
  EXPECT_TRUE(registry.problems().empty());

  ASSERT_TRUE(subsystem->start(services));
  subsystem->stop();
  const auto began = std::chrono::steady_clock::now();
  auto answer = confirmation_request_and_wait(confirmations, new_confirmation_request(ConfirmationKind::switch_desktop),
                                              confirmations->now() + 60s);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

}  // namespace
}  // namespace quillmoth::account
