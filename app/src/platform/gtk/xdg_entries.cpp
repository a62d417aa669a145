#include "platform/gtk/xdg_entries.h"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/cache_dir_trust.h"
#include "base/util/atomic_file.h"
#include "base/util/result.h"
#include "base/util/private_folder.h"

namespace quillmoth::platform::gtk {
namespace fs = std::filesystem;
namespace {

fs::path env_dir(const char* var, const char* fallback_under_home) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / fallback_under_home;
}

// Desktop-entry string values escape backslash and line breaks.
std::string entry_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string exec_line(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = quote_exec_argument(program.string());
  for (const auto& a : args) line += " " + (a == "%u" ? a : quote_exec_argument(a));
  return line;
}

// Writes `text` atomically unless the file holds it already: the scheme registration runs
// at every start, and the same entry rewritten is two synced writes for nothing.
Status write_scheme_file(const fs::path& path, const std::string& text, const AtomicWriteOptions& options = {}) {
  auto current = read_file_or_errno(path);
  if (current && *current == text) return {};
  return write_file_atomically(path, text, options);
}

// Entries and mimeapps.list are read by the desktop, which runs their Exec lines as the
// user: readable, and the user's own.
constexpr fs::perms kEntryMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// `dir`, made where missing (0700 for each folder made, as XDG asks), when the folder rule
// trusts it (base/cache_dir_trust.h): an entry in a folder someone else can write or swap
// could be replaced with their own Exec line, run as the user.
Status entry_folder_ready(const fs::path& dir) {
  if (const int err = make_missing_private_folders(dir); err != 0) {
    return fail(Error::from_errno(err, fmt::format("cannot create {}: ", dir.string())));
  }
  const CacheDirJudgement judged = judge_private_folder(dir.string());
  if (judged.verdict == CacheDirVerdict::trusted) return {};
  return fail(fmt::format("not written into {}: {} belongs to another user, or others can write or replace it",
                          dir.string(), judged.at));
}

}  // namespace

fs::path xdg_config_home() { return env_dir("XDG_CONFIG_HOME", ".config"); }
fs::path xdg_data_home() { return env_dir("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> own_program_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec, "cannot find the running program: "));
  return p;
}

std::string quote_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  // The Exec value is itself a string value: its backslashes are escaped once more.
  return entry_value(out);
}

fs::path autostart_entry_path(std::string_view identifier) {
  return xdg_config_home() / "autostart" / fmt::format("{}.desktop", identifier);
}

Status write_autostart_entry(std::string_view identifier, std::string_view name, const fs::path& program,
                             const std::vector<std::string>& args) {
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nNoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      entry_value(name), exec_line(program, args));
  AtomicWriteOptions o;
  o.new_file_mode = kEntryMode;
  const fs::path path = autostart_entry_path(identifier);
  if (auto ready = entry_folder_ready(path.parent_path()); !ready) return ready;
  return write_file_atomically(path, text, o);
}

Status remove_autostart_entry(std::string_view identifier) {
  std::error_code ec;
  fs::remove(autostart_entry_path(identifier), ec);
  if (ec) return fail(Error::from_errno(ec, "cannot remove the autostart entry: "));
  return {};
}

Result<bool> autostart_entry_enabled(std::string_view identifier) {
  fs::path p = autostart_entry_path(identifier);
  std::error_code ec;
  if (!fs::exists(p, ec)) return false;
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  bool ok = g_key_file_load_from_file(kf, p.c_str(), G_KEY_FILE_NONE, &err);
  bool enabled = false;
  if (ok) {
    auto flag = [&](const char* key, bool fallback) {
      GError* e = nullptr;
      gboolean v = g_key_file_get_boolean(kf, "Desktop Entry", key, &e);
      if (e) {
        g_error_free(e);
        return fallback;
      }
      return static_cast<bool>(v);
    };
    enabled = !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
  }
  std::string why = err ? err->message : "";
  if (err) g_error_free(err);
  g_key_file_free(kf);
  if (!ok) return fail(fmt::format("cannot read the autostart entry: {}", why));
  return enabled;
}

Status register_scheme_handler(std::string_view package_name, std::string_view name, const fs::path& program,
                               const std::vector<std::string>& schemes) {
  std::string desktop_id = fmt::format("{}.desktop", package_name);
  std::string mime;
  for (const auto& s : schemes) mime += fmt::format("x-scheme-handler/{};", s);
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
      entry_value(name), exec_line(program, {"%u"}), mime);
  AtomicWriteOptions o;
  o.new_file_mode = kEntryMode;
  const fs::path applications = xdg_data_home() / "applications";
  if (auto ready = entry_folder_ready(applications); !ready) return ready;
  if (auto st = write_scheme_file(applications / desktop_id, text, o); !st) return st;

  // mimeapps.list belongs to the user: load it whole, change only our keys, replace atomically.
  fs::path list = xdg_config_home() / "mimeapps.list";
  if (auto ready = entry_folder_ready(list.parent_path()); !ready) return ready;
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  std::error_code ec;
  if (fs::exists(list, ec) &&
      !g_key_file_load_from_file(kf, list.c_str(), static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), &err)) {
    std::string why = err->message;
    g_error_free(err);
    g_key_file_free(kf);
    return fail(fmt::format("cannot read {}: {}", list.string(), why));
  }
  for (const auto& s : schemes) {
    std::string key = fmt::format("x-scheme-handler/{}", s);
    g_key_file_set_string(kf, "Default Applications", key.c_str(), desktop_id.c_str());
  }
  gsize len = 0;
  gchar* data = g_key_file_to_data(kf, &len, nullptr);
  std::string bytes(data, len);
  g_free(data);
  g_key_file_free(kf);
  return write_scheme_file(list, bytes, o);
}

}  // namespace quillmoth::platform::gtk
