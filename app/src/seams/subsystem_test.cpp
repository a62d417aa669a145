#include "seams/subsystem.h"

#include <gtest/gtest.h>

#include <array>

#include "test_services.h"

namespace quillmoth {
namespace {

std::vector<std::string> g_calls;

// Records its register, start and stop under its name; "broken" fails to start.
template <int N>
class Recording final : public Subsystem {
 public:
  explicit Recording(Services&) {}
  void register_commands(CommandRegistry&) override { g_calls.push_back(name() + ":commands"); }
  Status start(Services&) override {
    g_calls.push_back(name() + ":start");
    if (N == 3) return fail("broken");
    return {};
  }
  void stop() override { g_calls.push_back(name() + ":stop"); }
  static std::string name() { return "s" + std::to_string(N); }
};

constexpr std::array<SubsystemDescriptor, 4> kList = {{
    {SubsystemId::usage, "s1", "s1 failed", {}, make_subsystem<Recording<1>>},
    {SubsystemId::usage, "s2", "s2 failed", {}, make_subsystem<Recording<2>>},
    {SubsystemId::voice, "not built", "never", {}, nullptr},
    {SubsystemId::voice, "s3", "s3 failed", {}, make_subsystem<Recording<3>>},
}};

TEST(Subsystems, MadeInListOrderStoppedNewestFirstAndOnlyWhenStarted) {
  g_calls.clear();
  testing::TestServices t;
  {
    Subsystems subsystems(kList, t.services);
    TaskPool pool(1);
    CommandDispatcher dispatcher(nullptr, t.services.states, pool);
    CommandRegistry registry(dispatcher);
    subsystems.register_commands(registry);
    EXPECT_TRUE(subsystems.start(kList[0]));
    EXPECT_TRUE(subsystems.start(kList[1]));
    EXPECT_TRUE(subsystems.start(kList[2]));  // not built: nothing to start
    EXPECT_FALSE(subsystems.start(kList[3]));
    t.services.stops.stop_all();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"s1:commands", "s2:commands", "s3:commands", "s1:start",
                                                 "s2:start", "s3:start", "s2:stop", "s1:stop"}));

    // Started again, then the subsystems go first: they stop theirs, and the stops left
    // on the services' list find nothing to do.
    g_calls.clear();
    EXPECT_TRUE(subsystems.start(kList[0]));
  }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"s1:start", "s1:stop"}));
  t.services.stops.stop_all();
  EXPECT_EQ(g_calls.size(), 2u);
}

// One that starts ahead is made, and may be started, before the others; made later, the
// others take their places around it: commands in list order, stops newest first.
TEST(Subsystems, OneMadeAheadKeepsItsPlaceInTheList) {
  g_calls.clear();
  constexpr std::array<SubsystemDescriptor, 3> list = {{
      {SubsystemId::usage, "s1", "s1 failed", {}, make_subsystem<Recording<1>>},
      {SubsystemId::usage, "s2", "s2 failed", {}, make_subsystem<Recording<2>>, true},
      {SubsystemId::voice, "s4", "s4 failed", {}, make_subsystem<Recording<4>>},
  }};
  testing::TestServices t;
  Subsystems subsystems(list, t.services, Subsystems::AheadOnly{});
  EXPECT_TRUE(subsystems.start(list[0]));  // not made yet: nothing to start
  EXPECT_TRUE(subsystems.start(list[1]));
  subsystems.make_rest();
  CommandDispatcher dispatcher(nullptr, t.services.states, t.pool);
  CommandRegistry registry(dispatcher);
  subsystems.register_commands(registry);
  EXPECT_TRUE(subsystems.start(list[0]));
  t.services.stops.stop_all();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"s2:start", "s1:commands", "s2:commands", "s4:commands", "s1:start",
                                               "s1:stop", "s2:stop"}));
}

// A body registered by another part than its row of the command table names is refused,
// and the refusal names both parts.
TEST(Subsystems, ACommandOfAnotherPartIsRefusedByName) {
  testing::TestServices t;
  CommandDispatcher dispatcher(nullptr, t.services.states, t.pool);
  CommandRegistry registry(dispatcher);
  registry.registering(SubsystemId::voice);
  EXPECT_FALSE(registry.add("browser_info", [] { return OrderedJson(); }));
  EXPECT_EQ(registry.problems(),
            std::vector<std::string>{"browser_info: registered by subsystem voice, the table names desktop"});
  registry.registering(SubsystemId::desktop);
  EXPECT_TRUE(registry.add("browser_info", [] { return OrderedJson(); }));
}

}  // namespace
}  // namespace quillmoth
