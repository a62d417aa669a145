/*
 * Wraps the two usage collectors as subsystems, so that the services can start and stop them
 * alike. Each start() hands its collector callbacks and pointers into the Services object, which
 * therefore has to outlive the running collector. The factories at the end are the only way in
 * from outside.
 */
#include "usage/usage_subsystems.h"

#include "tasks/collector_state.h"
#include "usage/antigravity/collector.h"
#include "usage/antigravity/scan.h"
#include "usage/usage_collector.h"
#include "usage/usage_status.h"

namespace quillmoth {
namespace {

// The registered store under its lock; false while none is registered.
StoreRunner store_runner(Services& services) {
  // The store is looked up on each call, not once at start, so one registered later is picked up.
  // False means fn did not run.
  return [&services](const std::function<void(TaskStore&)>& fn) {
    auto store = services.states.store.get();
    if (!store) return false;
    store->with_store([&](TaskStore& s) { fn(s); });
    return true;
  };
}

// Whether another user waits for the registered store's lock.
std::function<bool()> store_wanted(Services& services) {
  return [&services] {
    auto store = services.states.store.get();
    // Without a registered store nobody can be waiting, so the answer is false.
    return store && store->store_wanted();
  };
}

class UsageCollectorSubsystem final : public Subsystem {
 public:
  explicit UsageCollectorSubsystem(Services&) {}
  Status start(Services& services) override {
    // The status pointer, unlike the store, is read once here: a status registered after start
    // does not reach this collector.
    UsageCollectorContext ctx{store_runner(services), store_wanted(services), services.states.usage_status.get().get(),
                              &services.events, usage_codex_home_dir(services.folders), grok_home_dir(services.folders)};
    return collector_.start(std::move(ctx), services.watchers);
  }
  void stop() override { collector_.stop(); }

 private:
  UsageCollectorService collector_;
};

class AntigravityUsageSubsystem final : public Subsystem {
 public:
  explicit AntigravityUsageSubsystem(Services&) {}
  Status start(Services& services) override {
    return collector_.start(store_runner(services), services.states.usage_status.get().get(), &services.events,
                            antigravity_conversations_dir(services.folders), &services.watchers);
  }
  void stop() override { collector_.stop(); }

 private:
  AntigravityCollector collector_;
};

}  // namespace

std::unique_ptr<Subsystem> make_usage_collector_subsystem(Services& services) {
  return make_subsystem<UsageCollectorSubsystem>(services);
}

std::unique_ptr<Subsystem> make_antigravity_usage_subsystem(Services& services) {
  return make_subsystem<AntigravityUsageSubsystem>(services);
}

}  // namespace quillmoth
