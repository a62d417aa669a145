/*
 * Checks the finished description, the version parser and the asset provider. The first test goes
 * through the startup thread, so it also covers handing the job over and back. The provider is
 * tested twice: with a small handmade table, where good and broken data can be told apart, and
 * with the table built into the application.
 */
#include "app_config/app_description.h"

#include <gtest/gtest.h>

namespace quillmoth::app_config {
namespace {

TEST(AppDescription, IdentityWindowAndFacilitySettings) {
  // An empty asset table is enough here, because the builder stores the assets without looking
  // into them.
  auto built = generate_app_context_on_startup_thread(AssetTable{});
  ASSERT_TRUE(built) << built.error();
  const ApplicationDescription& d = *built;
  EXPECT_EQ(d.product_name, "Quillmoth");
  EXPECT_EQ(d.identifier, "ai.quillmoth.app");
  EXPECT_EQ(d.version, "0.1.0");
  // The version text and its parsed form come from one constant, so a version bump has to change
  // both expectations.
  EXPECT_EQ(d.package.version, (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(d.package.name, d.product_name);
  EXPECT_EQ(d.package.package_name, "quillmoth-ai");
  EXPECT_EQ(d.package.description, "Desktop AI task notifications");
  EXPECT_EQ(d.bundle.license, "MIT");
  EXPECT_EQ(d.bundle.icons.size(), 5u);
  EXPECT_EQ(d.bundle.icons.front(), "icons/32x32.png");
  EXPECT_EQ(d.bundle.icons.back(), "icons/icon.ico");
  EXPECT_EQ(d.build.frontend_dist, "../dist");
  EXPECT_EQ(d.build.dev_url.port, 1420);
  EXPECT_EQ(d.build.dev_url.path, "/");
  EXPECT_FALSE(d.security.csp);
  EXPECT_FALSE(d.global_facility_objects);
  EXPECT_TRUE(d.facility_scripts.empty());

  ASSERT_EQ(d.facility_settings.size(), 1u);
  EXPECT_EQ(d.facility_settings.at("deep-link").at("desktop").at("schemes"), nlohmann::json::array({"quillmoth"}));

  ASSERT_EQ(d.windows.size(), 1u);
  const WindowSettings& w = d.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, d.product_name);
  EXPECT_EQ(w.width, 48);
  EXPECT_EQ(w.height, 48);
  EXPECT_FALSE(w.x || w.y || w.center || w.resizable || w.decorations || w.shadow);
  EXPECT_TRUE(w.transparent && w.always_on_top && w.skip_taskbar && w.visible && w.focus);
  ASSERT_TRUE(w.background);
  EXPECT_EQ(w.background->a, 0);

  EXPECT_EQ(d.default_window_icon.size(), 4096u);
  // Comparing the addresses shows that the span points at the one static icon.
  EXPECT_EQ(d.default_window_icon.data(), default_window_icon_rgba().data()) << "referred to, not copied";
  // Changes with the permission catalogue or the grant declarations: it counts distinct command
  // keys over all window groups, not grants.
  EXPECT_EQ(d.access.table.size(), 110u);
  ASSERT_TRUE(d.assets);
}

TEST(AppDescription, SemVerParsing) {
  struct Case { const char* text; bool ok; };
  // The refused texts each break one rule, among them a leading zero in the core ("01.1.0") or in
  // a numeric pre-release ("1.2.3-01"), a missing field, an empty suffix after the dash or plus,
  // and a fourth field.
  const Case cases[] = {{"0.1.0", true}, {"1.2.3-rc.1+build.5", true}, {"10.20.30", true},
                        {"01.1.0", false}, {"1.2", false}, {"1.2.3-", false}, {"1.2.3-01", false},
                        {"1.2.3+", false}, {"v1.2.3", false}, {"1.2.3.4", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b")->pre_release, "rc.1");
}

TEST(AppDescription, AssetProviderServesDecompressedFilesByPath) {
  // "hello" compressed with brotli (quality 11).
  static const std::uint8_t kHello[] = {0x0b, 0x02, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03};
  // Not valid brotli: "/bad.js" is in the table, yet get must give nothing for it instead of
  // broken bytes.
  static const std::uint8_t kJunk[] = {0xff, 0x00, 0x12};
  AssetTable t;
  t.emplace("index.html", EmbeddedAsset{"text/html; charset=utf-8", kHello});
  t.emplace("bad.js", EmbeddedAsset{"text/javascript; charset=utf-8", kJunk});
  AssetProvider p(std::move(t));
  // The empty path and "/" both lead to index.html, and a query or fragment does not take part in
  // the lookup.
  for (const char* path : {"", "/", "/index.html", "index.html?window=login", "/index.html#x"}) {
    auto a = p.get(path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->bytes, "hello");
    EXPECT_EQ(a->mime, "text/html; charset=utf-8");
  }
  for (const char* path : {"/missing.css", "/../index.html", "/bad.js"}) EXPECT_FALSE(p.get(path)) << path;
  // The extension is matched without regard to case, and a name without one falls back to the
  // generic binary type.
  EXPECT_EQ(mime_type_for("a/B.WOFF2"), "font/woff2");
  EXPECT_EQ(mime_type_for("noext"), "application/octet-stream");
}

TEST(AppDescription, TheBuiltInFrontEndHasAStartPage) {
  AssetProvider p(embedded_asset_table());
  auto index = p.get("/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace quillmoth::app_config
