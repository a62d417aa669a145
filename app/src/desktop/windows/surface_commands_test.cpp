/*
 * Calls the desktop surface commands by name through the real registry and dispatcher and checks
 * the JSON they return. A fixture puts a surface context and fake platform services on top of the
 * application fixture, then registers the commands against them. Tests then change the context or
 * the fakes between calls and expect the next answer to follow, so the commands have to read that
 * state at call time. A failed call comes back as a result that is not ok, with the error text as
 * its value.
 */
#include "desktop/windows/surface_commands.h"
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include "base/util/json_types.h"
#include "app_test_fixture.h"
#include "fake/network_info_fake.h"
#include "test_env.h"
#include "desktop/widgets/widgets.h"
#include "desktop/windows/surface_context.h"

namespace quillmoth::windows {
namespace {

// The base is constructed first, so its settings, events and registry exist when the constructor
// wires them in. The shell, tray and panel pointers stay null, so these tests need no display.
struct SurfaceFixture : testing::AppFixture {
  SurfaceContext ctx;
  // Kept under its fake type so that a test can set the profile on the same object the services
  // share.
  std::shared_ptr<platform::FakeNetworkInfo> net = std::make_shared<platform::FakeNetworkInfo>();
  SurfaceServices services;
  SurfaceFixture() {
    ctx.settings = settings.get();
    ctx.events = &events;
    services.ctx = &ctx;
    services.network = net;
    services.launcher = &test_services.services.launcher;
    services.folders = &test_services.services.folders;
    // Without this the share image would go to the desktop's own Downloads folder.
    services.downloads = quillmoth::testing::test_root() / "Downloads";
    register_surface_commands(registry, services);
  }
};

TEST(SurfaceCommands, RegisterEveryNameWithTheTableSignature) {
  SurfaceFixture f;
  // The streamed message is evaluated only on failure, so front() is not reached on an empty list.
  EXPECT_TRUE(f.registry.problems().empty()) << f.registry.problems().front();
  for (const char* name : {"move_panel", "resize_panel", "place_main_window", "preview_dock", "dock_after_drag",
                           "top_pin_target", "set_panel_pinned", "apply_panel_layout", "prepare_panel_layout",
                           "resize_panel_frame", "resize_pinned_panel", "panel_placement", "open_settings", "popup_panel_menu",
                           "hide_panel_menu", "panel_menu_action", "open_task", "open_latest", "browser_info",
                           "save_usage_share_image", "widget_today_usage", "widget_network"})
    EXPECT_TRUE(f.dispatcher.has(name)) << name;
}

TEST(SurfaceCommands, PanelPlacementSaysWhyThePanelIsNotAtAnEdgeAndWhenThereIsNoTray) {
  SurfaceFixture f;
  auto at_edge = f.call("panel_placement");
  ASSERT_TRUE(at_edge.ok) << at_edge.value;
  // Comparing the dumped text pins the key order as well as the values. With no tray probe set, no
  // tray note appears.
  EXPECT_EQ(at_edge.value.dump(), R"({"atEdge":true,"reason":null,"notes":[]})");
  f.ctx.edge_placement_unavailable = "此 Wayland 会话没有 Xwayland";
  bool tray = true;
  f.ctx.tray_host_present = [&] { return tray; };
  auto not_at_edge = f.call("panel_placement");
  ASSERT_TRUE(not_at_edge.ok) << not_at_edge.value;
  EXPECT_EQ(not_at_edge.value.dump(), R"({"atEdge":false,"reason":"此 Wayland 会话没有 Xwayland","notes":[]})");
  tray = false;  // asked anew each time: a tray host may come or go
  auto no_tray = f.call("panel_placement");
  ASSERT_TRUE(no_tray.ok) << no_tray.value;
  EXPECT_EQ(no_tray.value["notes"].dump(), OrderedJson::array({std::string(windows::kNoTrayNote)}).dump());
}

TEST(SurfaceCommands, WidgetsAndOpenerAnswerThroughTheDispatcher) {
  SurfaceFixture f;
  auto usage = f.call("widget_today_usage");
  ASSERT_TRUE(usage.ok) << usage.value;
  EXPECT_EQ(usage.value["date"], widgets::local_today());
  EXPECT_EQ(usage.value["totalTokens"], 0);

  f.net->profile = platform::ConnectionProfile{"none", "offline"};
  auto net = f.call("widget_network");
  ASSERT_TRUE(net.ok) << net.value;
  EXPECT_EQ(net.value["status"], "offline");
  // The fixture keeps the default probe targets, and an offline profile still reports both.
  EXPECT_EQ(net.value["probes"].size(), 2u);

  f.add_task("t1");
  auto opened = f.call("open_task", {{"taskId", "t1"}});
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_TRUE(opened.value.is_null());
  auto missing = f.call("open_task", OrderedJson::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("missing required key taskId"), std::string::npos);

  auto browsers = f.call("browser_info");
  ASSERT_TRUE(browsers.ok);
  EXPECT_TRUE(browsers.value.contains("systemDefaultPath"));

  // The eight-byte PNG signature plus one byte, not a decodable image. Int elements hold 0x89
  // (137), which a signed char cannot.
  std::vector<int> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0};
  auto saved = f.call("save_usage_share_image", {{"fileName", "usage.png"}, {"bytes", png}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, (quillmoth::testing::test_root() / "Downloads" / "usage.png").string());
}

TEST(SurfaceCommands, WidgetUsageWithoutStoreIsNotReady) {
  testing::AppFixture bare(false);
  SurfaceContext ctx;
  SurfaceServices services;
  services.ctx = &ctx;
  services.network = std::make_shared<platform::FakeNetworkInfo>();
  services.launcher = &bare.services.launcher;
  services.folders = &bare.services.folders;
  register_surface_commands(bare.registry, services);
  auto r = bare.call("widget_today_usage");
  // Registration works without a store; only the call fails. An empty store instead answers with
  // zero tokens.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "用量采集尚未就绪");
}

}  // namespace
}  // namespace quillmoth::windows
