#include "tasks/agent_homes.h"

#include <array>

#include <nlohmann/json.hpp>

#include "platform/known_folders.h"
#include "store/sqlite.h"
#include "base/util/utf8.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> home_or_profile(const char* variable, const char* folder) {
  const auto& folders = platform::known_folders();
  if (auto v = folders.env(variable)) return fs::path(*v);
  if (auto home = folders.profile()) return *home / folder;
  return std::nullopt;
}

bool is_dropped_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first row's text in column 0, or none (a failed query, no row or another type).
std::optional<std::string> query_one(sqlite::Db& db, std::string_view sql, std::string_view param) {
  auto st = db.prepare(sql);
  if (!st || !st->bind_all({param})) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto text = st->text(0);  // refuses every other storage class
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<fs::path> workbuddy_projects_dir() {
  auto home = home_or_profile("WORKBUDDY_HOME", ".workbuddy");
  if (!home) return std::nullopt;
  return *home / "projects";
}

std::optional<fs::path> marvis_database_path() {
  auto home = home_or_profile("MARVIS_HOME", ".marvis");
  if (!home) return std::nullopt;
  return *home / "database" / "data.db";
}

std::optional<fs::path> dsh_session_cache_path() {
  const auto& folders = platform::known_folders();
  std::optional<fs::path> home;
  if (auto v = folders.env("DSH_HOME")) {
    home = fs::path(*v);
  } else if (auto roaming = folders.roaming_app_data()) {
    home = *roaming / "dsh-desktop" / "harness";
  }
  if (!home) return std::nullopt;
  return *home / "storages" / "session_projcache.json";
}

std::optional<fs::path> cursor_state_db_path() {
  auto roaming = platform::known_folders().roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / "Cursor" / "User" / "globalStorage" / "state.vscdb";
}

std::optional<std::string> composer_title_from_json(std::string_view stored) {
  auto doc = nlohmann::json::parse(stored, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("name");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const std::string& name = it->get_ref<const std::string&>();

  std::string cleaned;
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t start = pos;
    char32_t c = utf8::decode_at(name, pos);
    if (is_dropped_control(c)) continue;
    cleaned.append(name, start, pos - start);
  }
  std::string_view line = cleaned;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  line = utf8::trim_white_space(line);
  if (line.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kPlaceholders = {"new chat", "untitled", "未命名", "未命名任务",
                                                                     "new conversation"};
  std::string lowered = ascii_lower(line);
  for (auto p : kPlaceholders)
    if (lowered == p) return std::nullopt;
  return std::string(utf8::first_scalars(line, 80));
}

std::optional<std::string> read_cursor_composer_title(std::string_view composer_id) {
  auto path = cursor_state_db_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return std::nullopt;
  auto db = sqlite::Db::open(path->string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::nullopt;
  (void)db->set_busy_timeout(5000);
  std::optional<std::string> title;
  std::string key = "composerData:" + std::string(composer_id);
  if (auto value = query_one(*db, "SELECT value FROM cursorDiskKV WHERE key = ?1", key)) {
    title = composer_title_from_json(*value);
  }
  if (!title) {
    if (auto value = query_one(*db, "SELECT value FROM composerHeaders WHERE composerId = ?1", composer_id)) {
      title = composer_title_from_json(*value);
    }
  }
  return title;
}

}  // namespace quillmoth
