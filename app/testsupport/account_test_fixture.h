// The account state of the tests: wired to the account-service stand-in over HTTPS, an
// in-memory secret store, a clock the test moves, recorded events and log lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "account/account_commands.h"
#include "account/account_state.h"
#include "account/saved_session.h"
#include "account_service_stand_in.h"
#include "ipc/event_table.h"
#include "fake/credentials_fake.h"
#include "fake/known_folders_fake.h"
#include "test_env.h"
#include "base/util/log.h"
#include "recording_event_sink.h"

namespace quillmoth::account::testing {

using namespace std::chrono_literals;

// A monotonic clock that moves only when the test says.
struct TestClock {
  // The start value is 1000 s in nanoseconds, so after advance(5s) now() reads 1005 s. Being
  // atomic, it can be moved by a test while another thread reads it through the clock port.
  std::atomic<std::int64_t> ns{1'000'000'000'000};
  Instant now() const { return Instant(std::chrono::nanoseconds(ns.load())); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// Every log line, for the check that no secret reaches the log.
class LogCapture {
 public:
  LogCapture() {
    // set_sink hands back the sink it replaces, which is kept for the destructor. The new sink
    // holds `this`, so it must not stay installed longer than this object lives.
    previous_ = log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(log::format_line(r));
    });
  }
  // Runs before the members go, so the installed sink no longer points at a dying mutex_ and
  // lines_. Nested captures must end in reverse order, or an ended one's sink is put back.
  ~LogCapture() { log::set_sink(previous_); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  log::Sink previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class AccountFixture : public ::testing::Test {
 protected:
  AccountFixture() {
    service.add_user({"u-alice", "13812345678", "Alice"});
    service.add_user({"u-bob", "13987654321", "Bob"});
    folders.roaming = quillmoth::testing::test_root() / "config";
    folders.vars[std::string(kFrontUrlVariable)] = service.root();
    state = make_state();
  }

  // A further call gives a second state over the same credentials, folders, events and clock,
  // which lets a test play a restart or two instances side by side.
  std::shared_ptr<AccountState> make_state(std::chrono::milliseconds timeout = 5s,
                                          std::chrono::milliseconds lock_wait = 2s) {
    AccountPorts ports;
    ports.folders = &folders;
    ports.credentials = credentials;
    ports.events = &events;
    // The ports hold this lambda and raw pointers to members, so no state may be used after the
    // fixture is gone.
    ports.clock = [this] { return clock.now(); };
    ports.client.extra_trust_pem = service.trust_pem();
    ports.client.timeout = timeout;
    ports.lock_wait = lock_wait;
    return new_account_state(std::move(ports));
  }

  std::string target() const { return std::string(kCredentialTarget) + "/" + service.root(); }

  // A saved session of the user as an earlier run left it; gives its refresh token.
  std::string save_session_for(const std::string& user, bool pending_logout = false) {
    auto tokens = service.issue(user);
    // Only the refresh token is saved. The access token of the pair is dropped here, though the
    // service still counts it as live.
    credentials->put(target(), write_saved_session({tokens.second, "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b", pending_logout}));
    return tokens.second;
  }
  std::optional<SavedSession> saved() const {
    // A missing entry and a text that does not parse both give nullopt, so a test cannot tell them
    // apart by this result.
    auto text = credentials->get(target());
    if (!text) return std::nullopt;
    auto s = read_saved_session(*text);
    return s ? std::optional<SavedSession>(*s) : std::nullopt;
  }

  AccountRequest mobile_login(const std::string& mobile) const {
    AccountRequest r;
    r.path = "/api/auth/login/mobile";
    r.body = nlohmann::json{{"code", testing_code()}, {"mobile", mobile}, {"rememberMe", true}};
    return r;
  }
  static std::string testing_code() { return quillmoth::testing::AccountServiceStandIn::kCode; }

  std::vector<std::string> account_events() const {
    std::vector<std::string> out;
    for (const auto& e : events.events()) {
      if (e.name == events::kAccountChanged) out.push_back(e.payload);
    }
    return out;
  }

  std::optional<CachedSession> cached() {
    // The guard lives until the return value is built, so the session is copied out under the
    // lock.
    SessionGuard g = state->lock_session();
    return g.session();
  }

  quillmoth::testing::AccountServiceStandIn service;
  platform::FakeKnownFolders folders;
  std::shared_ptr<platform::FakeCredentialStore> credentials = std::make_shared<platform::FakeCredentialStore>();
  RecordingEventSink events;
  TestClock clock;
  LogCapture logs;
  // Declared last and so released first, while the clock, events and folders its ports point to
  // still exist and `logs` still records.
  std::shared_ptr<AccountState> state;
};

}  // namespace quillmoth::account::testing
