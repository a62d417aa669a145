// The compiled-in description of the desktop application handed to the shell at start:
// identity, the one configured window "main", facility settings, icon, access check, assets.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config/capabilities.h"
#include "app_config/embedded_assets.h"
#include "app_config/permission_catalogue.h"
#include "app_config/window_settings.h"
#include "base/util/result.h"
#include "base/util/url.h"

namespace quillmoth::app_config {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty when none
  std::string build;        // empty when none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses a Semantic Versioning 2.0.0 text ("0.1.0", "1.2.3-rc.1+b5"); refuses leading
// zeros, empty identifiers and anything else outside the grammar.
Result<SemVer> parse_semver(std::string_view text);

struct SecuritySettings {
  std::optional<std::string> csp;      // none: the shell adds no policy of its own
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool never_modify_csp = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  enum class Pattern { plain, isolation };
  Pattern pattern = Pattern::plain;  // calls reach the shell directly, no isolation page
  std::vector<std::string> capability_names;
  std::optional<nlohmann::json> headers;
};

struct BuildSettings {
  url::Url dev_url;
  std::string frontend_dist = "../dist";
  bool remove_unused_commands = false;
};

struct BundleSettings {
  bool active = true;
  std::vector<std::string> icons;
  std::string license;
};

struct PackageInformation {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 32 x 32 pixels, RGBA, rows top to bottom.
inline constexpr int kDefaultIconSide = 32;
std::span<const std::uint8_t, 4096> default_window_icon_rgba();

struct ApplicationDescription {
  // Identity.
  std::string product_name;
  std::string version;
  std::string identifier;
  // Application settings.
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool tray_icon_settings = false;        // the tray is built at run time
  bool global_facility_objects = false;   // pages reach the shell only through invoke
  BuildSettings build;
  BundleSettings bundle;
  // Facility identifier -> its settings.
  std::map<std::string, nlohmann::json> facility_settings;
  PackageInformation package;
  // Icons: none for the application and the tray; the default window icon always.
  bool has_app_icon = false;
  std::span<const std::uint8_t, 4096> default_window_icon = default_window_icon_rgba();
  bool has_tray_icon = false;
  // Access check: the record resolved from the permission catalogue, which is built,
  // resolved and let go at start (the record is all the checks read).
  AccessRecord access;
  // Front end.
  std::shared_ptr<const AssetProvider> assets;
  std::vector<std::string> facility_scripts;  // none
};

// Builds the description from constants and the given asset table (taken over). Fails
// only when one of the constant parses (URL, version, window patterns) fails.
Result<ApplicationDescription> generate_app_context(AssetTable assets);

// Runs generate_app_context on a thread with an 8 MiB stack and waits for it. Fails with
// "unable to create thread with 8MiB stack: <reason>" when the thread cannot be created,
// or with the builder's own error (an exception's text included).
Result<ApplicationDescription> generate_app_context_on_startup_thread(AssetTable assets);

}  // namespace quillmoth::app_config
