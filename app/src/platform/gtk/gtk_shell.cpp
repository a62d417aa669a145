// The GTK shell's start, its event loop and the bookkeeping its parts share.
#include "platform/gtk/gtk_shell.h"

#include <fmt/format.h>

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/cache_dir_trust.h"
#include "base/util/log.h"
#include "base/util/private_folder.h"
#include "platform/gtk/gtk_input_method.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/page_reply_transport.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/web_memory.h"

namespace quillmoth::platform::gtk {
namespace {

namespace fs = std::filesystem;
// How long after a page loaded or a window closed the heap's free pages go back (see
// release_memory_soon).
constexpr guint kReleaseDelaySeconds = 3;

fs::path data_home_dir(const char* var, const char* under_home) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / under_home;
}

}  // namespace

GtkShellImpl::GtkShellImpl(const app_config::ApplicationDescription& d, GtkShellOptions o)
    : description_(d), options_(std::move(o)), core_(d, *this), page_replies_(std::make_unique<PageReplies>()) {}

Status GtkShellImpl::init() {
  token_ = new_call_token();
  if (token_.size() != 64) return fail("cannot make a call token for the pages");
  fs::path data = options_.data_dir.value_or(data_home_dir("XDG_DATA_HOME", ".local/share") / "quillmoth-ai" / "webview");
  fs::path cache = data_home_dir("XDG_CACHE_HOME", ".cache") / "quillmoth-ai" / "webview";
  // The pages' storage (the sign-in among it) is made here before WebKit makes it with the
  // umask's modes, each folder made 0700; one that someone else can write or swap is not
  // used, and the pages keep their storage in memory for this run.
  bool own_folders = true;
  for (const fs::path& dir : {data, cache}) {
    (void)make_missing_private_folders(dir);
    own_folders = own_folders && judge_private_folder(dir.string()).verdict == CacheDirVerdict::trusted;
  }
  WebKitWebsiteDataManager* manager =
      own_folders ? webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                    cache.c_str(), nullptr)
                  : webkit_website_data_manager_new_ephemeral();
  if (!own_folders) {
    log::warn(kShellLog, "web-view folders not only this user's; not used",
              {{"data", data.string()}, {"cache", cache.string()}});
  }
  context_ = lean_web_context(manager);
  g_object_unref(manager);
  if (auto dir = options_.web_extension_dir ? options_.web_extension_dir : find_web_extension_dir(); dir && !dir->empty())
    page_replies_->use_web_extension(context_, *dir, kOrigin);
  webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &GtkShellImpl::on_scheme, this,
                                         nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
  // The default icon serves every window that has none of its own.
  set_default_window_icons(description_);
  return {};
}

GtkShellImpl::~GtkShellImpl() {
  *alive_ = false;
  desktop_.reset();
  while (!windows_.empty()) destroy_entry(windows_.begin()->first);
  if (release_source_) g_source_remove(release_source_);
  if (context_) g_object_unref(context_);
}

// ---- loop ----
namespace {

// How long the way out after a request to end may take before the process ends anyway.
constexpr unsigned kEndSignalGraceSeconds = 10;

gboolean on_end_signal(gpointer) {
  // Ended like the quit action, so that what the application holds goes with it on the
  // way out (the tray's icon folder, the store's last writes); should that hang, the
  // alarm's default action ends the process.
  ::alarm(kEndSignalGraceSeconds);
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int GtkShellImpl::run() {
  // A request to end (the session's SIGTERM at logout, kill, Ctrl+C in a terminal, a
  // hang-up) leaves the loop instead of ending the process on the spot.
  std::vector<guint> sources;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sources.push_back(g_unix_signal_add(sig, on_end_signal, nullptr));
  gtk_main();
  for (guint id : sources) g_source_remove(id);
  return exit_code_;
}

void GtkShellImpl::quit(int code) {
  exit_code_ = code;
  run_on_main([] { gtk_main_quit(); });
}

void GtkShellImpl::run_on_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// ---- shared bookkeeping ----
WindowEntry* GtkShellImpl::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::unexpected<Error> GtkShellImpl::no_window(std::string_view label) {
  return fail(fmt::format("no window labelled \"{}\"", label));
}

WebKitWebView* GtkShellImpl::any_shared_view() const {
  for (const auto& [label, e] : windows_)
    if (e->view && !e->own_process) return e->view;
  return nullptr;
}

Desktop& GtkShellImpl::desktop() {
  if (!desktop_) desktop_ = std::make_unique<Desktop>(description_);
  return *desktop_;
}

void GtkShellImpl::destroy_entry(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  WindowEntry* e = it->second.get();
  g_signal_handlers_disconnect_by_data(e->window, this);
  g_signal_handlers_disconnect_by_data(e->view, this);
  forget(e);
  gtk_widget_destroy(GTK_WIDGET(e->window));
  windows_.erase(it);
  release_memory_soon();
}

// A few seconds after the last of a burst of page loads and window closes (a closed
// view's last parts go once its web process has let go of the page), once: never a
// periodic wake-up.
void GtkShellImpl::release_memory_soon() {
  if (release_source_) g_source_remove(release_source_);
  release_source_ = g_timeout_add_seconds(kReleaseDelaySeconds, &GtkShellImpl::on_release_memory, this);
}

gboolean GtkShellImpl::on_release_memory(gpointer self_p) {
  auto* self = static_cast<GtkShellImpl*>(self_p);
  self->release_source_ = 0;
  release_free_heap_in_background();
  return G_SOURCE_REMOVE;
}

// Drops every trace of a window that is going away.
void GtkShellImpl::forget(WindowEntry* e) {
  core_.drop_listeners(e->label);
  if (e->background) g_object_unref(e->background);
  e->background = nullptr;
  by_view_.erase(e->view);
  if (e->last_press) gdk_event_free(e->last_press);
  e->last_press = nullptr;
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(const app_config::ApplicationDescription& description,
                                                   GtkShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  choose_input_method();
  auto shell = std::make_unique<GtkShellImpl>(description, std::move(options));
  if (auto st = shell->init(); !st) return fail(st.error());
  return std::unique_ptr<GtkShell>(std::move(shell));
}

}  // namespace quillmoth::platform::gtk
