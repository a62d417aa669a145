/*
 * Builds the constant ApplicationDescription that the shell receives at start. The startup entry
 * point moves the assets into a job on its own stack, a new thread runs generate_app_context on
 * that job, and the result comes back through the same job after the join. The builder stops at
 * the first part that fails, so a caller gets either a complete description or an error. The icon
 * is computed at compile time, and the version constant is parsed into numbers on the way.
 */
#include "app_config/app_description.h"

#include "base/util/errno_text.h"
#include "base/version.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace quillmoth::app_config {
namespace {

// The application's icon at 32 x 32: a soft violet disc with a lighter wing mark,
// computed once at compile time so the bytes live in read-only storage.
constexpr std::array<std::uint8_t, 4096> make_icon() {
  // Zero-filled, so pixels the loop skips stay fully transparent.
  std::array<std::uint8_t, 4096> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      int dx = 2 * x - 31, dy = 2 * y - 31;  // doubled offsets from the centre
      int d2 = dx * dx + dy * dy;
      std::size_t i = static_cast<std::size_t>((y * 32 + x) * 4);
      // Doubling keeps the centre, which lies between pixels 15 and 16, in whole numbers; 30 here
      // is thus a radius of 15 pixels. In row 15, x = 31 gives 31*31 + 1 = 962 > 900 and is
      // skipped.
      if (d2 > 30 * 30) continue;  // transparent outside the disc
      bool wing = (dx > -16 && dx < 16 && dy > -6 && dy < 10 && (dx * dx) / 4 + dy * dy < 180);
      px[i + 0] = wing ? 0xf3 : 0x6d;
      px[i + 1] = wing ? 0xe8 : 0x4a;
      px[i + 2] = wing ? 0xff : 0xc9;
      // Half alpha on the outermost ring softens the edge: in row 15, x = 30 gives 842 > 784 and
      // gets 0x80, while x = 29 gives 730 and is opaque.
      px[i + 3] = d2 > 28 * 28 ? 0x80 : 0xff;
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, 4096> kIcon = make_icon();

// Accepts "0" and "10" but neither "" nor "01".
bool numeric_identifier_ok(std::string_view s) {
  return !s.empty() && (s.size() == 1 || s[0] != '0') &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool dotted_identifiers_ok(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    // After a trailing dot, start equals the size; substr allows that and yields an empty part, so
    // "rc." is refused below.
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (unsigned char c : part) {
      if (!(std::isalnum(c) || c == '-')) return false;
      if (!std::isdigit(c)) all_digits = false;
    }
    // Applies to purely numeric parts: "01" fails in a pre-release, while "0a" passes, and build
    // metadata may hold "01".
    if (numeric_no_leading_zero && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::span<const std::uint8_t, 4096> default_window_icon_rgba() { return kIcon; }

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("invalid semantic version \"{}\"", text)); };
  SemVer v;
  std::string_view core = text;
  // The build part is cut off first because it may itself contain a dash: in "1.2.3+a-b" the dash
  // does not start a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!dotted_identifiers_ok(v.build, false)) return bad();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!dotted_identifiers_ok(v.pre_release, true)) return bad();
    core = core.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view part = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return bad();
    // Nineteen digits are at most 9999999999999999999, which fits 64 bits, so stoull below can
    // neither overflow nor meet a non-digit and throw.
    if (!numeric_identifier_ok(part) || part.size() > 19) return bad();
    *fields[i] = std::stoull(std::string(part));
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

WindowSettings main_window_settings() {
  WindowSettings w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Quillmoth";
  w.width = 48;
  w.height = 48;
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.background = Rgba{0, 0, 0, 0};
  w.shadow = false;
  w.kind = WindowKind::utility;
  w.always_on_top = true;
  w.skip_taskbar = true;
  return w;
}

Result<ApplicationDescription> generate_app_context(AssetTable assets) {
  ApplicationDescription d;
  d.product_name = "Quillmoth";
  d.version = std::string(kAppVersion);
  d.identifier = "ai.quillmoth.app";
  d.windows.push_back(main_window_settings());
  d.security = SecuritySettings{};

  auto dev = url::parse("http://localhost:1420/");
  if (!dev) return fail("invalid development URL");
  d.build.dev_url = std::move(*dev);
  d.build.frontend_dist = "../dist";

  d.bundle.active = true;
  d.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  d.bundle.license = "MIT";

  nlohmann::json desktop = nlohmann::json::object();
  desktop["schemes"] = nlohmann::json::array({"quillmoth"});
  nlohmann::json deep_link = nlohmann::json::object();
  deep_link["desktop"] = std::move(desktop);
  d.facility_settings.insert_or_assign("deep-link", std::move(deep_link));

  auto version = parse_semver(kAppVersion);
  if (!version) return fail(version.error());
  d.package = PackageInformation{d.product_name, *version, "The Quillmoth developers",
                                 "Desktop AI task notifications", "quillmoth-ai"};

  auto access = build_access_record(build_permission_catalogue());
  if (!access) return fail(access.error());
  d.access = std::move(*access);

  d.assets = std::make_shared<const AssetProvider>(std::move(assets));
  return d;
}

namespace {
// Shared between the starting thread and run_job without a lock: the starter leaves it alone from
// pthread_create until the join. An empty result means that the thread stored nothing.
struct StartupJob {
  AssetTable assets;
  std::optional<Result<ApplicationDescription>> result;
};
void* run_job(void* p) {
  auto* job = static_cast<StartupJob*>(p);
  // An exception must not leave this thread (that would end the process unannounced).
  try {
    job->result.emplace(generate_app_context(std::move(job->assets)));
  } catch (const std::exception& e) {
    job->result.emplace(fail(e.what()));
  }
  return nullptr;
}
}  // namespace

Result<ApplicationDescription> generate_app_context_on_startup_thread(AssetTable assets) {
  StartupJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The pthread calls return their error number instead of setting errno, so rc carries the first
  // failure: a refused stack size skips the creation and is reported the same way.
  int rc = pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::from_errno(rc, "unable to create thread with 8MiB stack: "));
  // The join must come before job is read or goes out of scope, since the thread works on this
  // stack frame through a pointer.
  pthread_join(thread, nullptr);
  if (!job.result) return fail("building the application description produced nothing");
  return std::move(*job.result);
}

}  // namespace quillmoth::app_config
