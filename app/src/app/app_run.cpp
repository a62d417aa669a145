#include "app/app_run.h"

#include <unistd.h>

#include <fmt/format.h>

#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/util/error_json.h"
#include "base/util/json_types.h"
#include "app/app_commands.h"
#include "app_config/app_description.h"
#include "ipc/command_table.h"
#include "app/deep_links.h"
#include "desktop/desktop_surfaces.h"
#include "seams/app_handle.h"
#include "seams/subsystem.h"
#include "base/logging.h"
#include "seams/app_folder.h"
#include "app/linux_ports.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/web_memory.h"
#include "platform/launch_handoff.h"
#include "app/setup.h"
#include "app/setup_wiring.h"
#include "app/start_failure.h"
#include "app/subsystem_list.h"
#include "base/util/log.h"
#include "base/service_thread.h"
#include "platform/process_image.h"

namespace quillmoth {

std::string program_help_text() {
  return "Usage: quillmoth_ai [OPTION]... [LINK]...\n"
         "Quillmoth, the desktop companion of your AI coding agents. One instance runs per user:\n"
         "a later start hands its options and links to the running one and ends.\n"
         "\n"
         "  --settings    open the settings window (of the running instance)\n"
         "  --voice       start a voice recording in the running instance, or end the one\n"
         "                running (toggle). Bind it as a custom shortcut in the desktop's\n"
         "                keyboard settings where the desktop gives applications no global\n"
         "                shortcuts, e.g. GNOME Settings > Keyboard > Custom Shortcuts.\n"
         "  --tallyfix    repair the recorded usage history from the agents' logs, then exit\n"
         "  -h, --help    show this help and exit\n"
         "\n"
         "LINK: a quillmoth: link, handed to the running instance.\n";
}

int program_entry(const std::vector<std::string>& arguments, const std::function<Status()>& repair,
                  const std::function<int()>& run, std::ostream& err, std::ostream& out) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] != "--help" && arguments[i] != "-h") continue;
    out << program_help_text();
    out.flush();
    return 0;
  }
  for (const auto& a : arguments) {
    if (a != "--tallyfix") continue;
    Status st = repair();
    if (st) return 0;
    err << st.error() << '\n';
    err.flush();
    return 1;
  }
  return run();
}

void on_second_instance(AppHandle& app, const std::vector<std::string>& arguments) {
  if (app.surfaces().deliver_deep_links) app.surfaces().deliver_deep_links(arguments);
  for (const auto& a : arguments) {
    if (a != "--settings") continue;
    if (app.surfaces().open_settings_window) (void)app.surfaces().open_settings_window();
    break;
  }
  for (const auto& a : arguments) {
    if (a != "--voice") continue;
    if (app.surfaces().toggle_voice_recording) app.surfaces().toggle_voice_recording();
    else log::info("quillmoth_voice", "voice command before voice input started");
    break;
  }
}

struct Application::Parts {
  RunOptions options;
  app_config::ApplicationDescription description;
  std::unique_ptr<platform::InstanceGuard> instance;
  // Later launches that arrive before the handle exists wait here.
  std::mutex handoff_mutex;
  std::function<void(platform::Handoff)> on_handoff;
  std::vector<platform::Handoff> early_handoffs;
  // The platform ports every subsystem is handed; one of each for the whole run. Those over
  // the shell go before it.
  std::unique_ptr<Ports> ports = make_linux_ports();
  std::unique_ptr<platform::gtk::GtkShell> shell;
  std::unique_ptr<ShellEventSink> events;
  std::unique_ptr<TaskPool> pool;
  std::unique_ptr<Services> services;
  std::unique_ptr<AppHandle> app;
  std::unique_ptr<Subsystems> subsystems;
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<DesktopSurfaces> surfaces;
  // The set-up's steps, made before the shell; the front of them (start_ahead) runs on
  // its own thread while the shell is built, and gives its outcome to set-up.
  std::optional<SetupSteps> steps;
  std::thread ahead_thread;
  std::optional<StartAhead> ahead;
  bool set_up = false;
  // The set-up run in main-loop turns; a piece still queued when the application goes
  // finds it gone.
  std::shared_ptr<SetupRun> setup_run;
};

namespace {

// The front of the set-up on a thread of its own, into `out`: a failure is kept there
// for set-up to give.
std::thread start_ahead_thread(const SetupSteps& steps, std::optional<StartAhead>& out) {
  out.emplace();
  return std::thread([&steps, &out] {
    name_this_thread("qm-start-ahead");
    try {
      *out = start_ahead(steps, std::cerr);
    } catch (const std::exception& e) {
      out->failed = StartFailure{e.what(), {}};
    }
  });
}

void join_ahead(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

}  // namespace

Application::Application() : parts_(std::make_unique<Parts>()) {}

Application::~Application() {
  if (!parts_) return;
  parts_->setup_run.reset();
  // What the front of the set-up started is on the stop list once it has returned.
  join_ahead(parts_->ahead_thread);
  parts_->instance.reset();
  // The background services stop newest first, while everything they use still exists
  // (the account, started first, ends its requests in flight last, so pool tasks that
  // wait on it finish at once).
  if (parts_->services) parts_->services->stops.stop_all();
  parts_->subsystems.reset();
  // The pool's tasks may still reach the handle; let them end first.
  parts_->pool.reset();
  parts_->dispatcher.reset();
  close_desktop_surfaces(std::move(parts_->surfaces));
  parts_->app.reset();
  parts_->services.reset();  // the shared states, the log writer guard last
  parts_->ports.reset();
  parts_->shell.reset();
}

AppHandle& Application::handle() { return *parts_->app; }
platform::gtk::GtkShell& Application::shell() { return *parts_->shell; }

namespace {

std::string current_folder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The instance name: one running app per user and application folder, so a start with
// another HOME (tests, a second profile) is an instance of its own. FNV-1a keeps the name
// the same across builds.
std::string instance_name(const std::string& app_data_dir) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : app_data_dir) h = (h ^ c) * 1099511628211ull;
  return fmt::format("quillmoth-ai-{:016x}", h);
}

// Replaces the process with a fresh start of the same program and arguments; the new
// image inherits no descriptors and reaps the web and network processes left behind.
Status restart_process(AppHandle& app, std::unique_ptr<platform::InstanceGuard>& instance) {
  instance.reset();  // the new process must be able to claim it
  // The last settings change may still be on its way to the disk.
  if (auto settings = app.settings()) settings->flush_saves();
  if (auto guard = app.states().log_guard.get()) guard->flush();
  Status st = platform::replace_process_image("/proc/self/exe", app.arguments());
  return fail(st.error().with_context("无法重新启动应用："));
}

// The description the options bring (taken out of them), else the one generated from the
// assets.
Result<app_config::ApplicationDescription> take_application_description(RunOptions& options) {
  if (options.description) {
    auto description = std::move(*options.description);
    options.description.reset();
    return description;
  }
  return app_config::generate_app_context_on_startup_thread(options.assets ? *options.assets
                                                                          : app_config::embedded_asset_table());
}

// The deep-link facility: this program becomes the desktop's handler of its schemes
// (set-up logs a failure), keeps the links it was started with, and hears later ones.
void start_deep_links(AppHandle& app, platform::SystemIntegration& system,
                      const app_config::ApplicationDescription& description, const std::vector<std::string>& arguments) {
  std::vector<std::string> start_arguments;
  if (arguments.size() > 1) start_arguments.assign(arguments.begin() + 1, arguments.end());
  auto links = std::make_shared<DeepLinkFacility>(deep_link_schemes(description), start_arguments);
  links->set_registration(system.register_deep_link_schemes(links->schemes()));
  app.states().deep_links.put(links);
  app.surfaces().deliver_deep_links = [links](const std::vector<std::string>& arguments) {
    links->handle_arguments(arguments);
  };
}

// The pages' calls of the application's own commands go to `dispatcher` (which outlives
// the pages); a name it does not know is answered as not found.
void route_page_commands(platform::PageChannel& pages, CommandDispatcher& dispatcher) {
  pages.set_app_command_handler([d = &dispatcher](const std::string& command, OrderedJson args,
                                                  const platform::Caller& caller, platform::Responder respond) {
    auto responder = std::make_shared<platform::Responder>(std::move(respond));
    InvokeRequest request{command, std::move(args), caller.window, [responder](bool ok, OrderedJson value) {
                            if (ok) (*responder)(std::move(value));
                            else (*responder)(fail(error_from_json(value)));
                          }};
    if (!d->dispatch(std::move(request))) (*responder)(fail(ErrorKind::unknown_command, command_not_found_text(command)));
  });
}

}  // namespace

Result<std::unique_ptr<Application>> Application::create(RunOptions options) {
  std::unique_ptr<Application> self(new Application());
  Parts& p = *self->parts_;
  p.options = std::move(options);

  auto description = take_application_description(p.options);
  if (!description) return fail(description.error());
  p.description = std::move(*description);

  if (p.options.single_instance) {
    platform::Handoff mine{{}, current_folder()};
    if (p.options.arguments.size() > 1) mine.args.assign(p.options.arguments.begin() + 1, p.options.arguments.end());
    Parts* parts = &p;  // the guard is in the parts and stops listening before they go
    auto claim = platform::claim_single_instance(instance_name(default_app_data_dir(*p.ports->folders).string()), mine,
                                                 [parts](platform::Handoff h) {
                                                   std::lock_guard lock(parts->handoff_mutex);
                                                   if (parts->on_handoff) parts->on_handoff(std::move(h));
                                                   else parts->early_handoffs.push_back(std::move(h));
                                                 });
    if (!claim) return fail(claim.error());
    if (claim->forwarded) return std::unique_ptr<Application>();  // handed over
    p.instance = std::move(claim->guard);
  }

  // Everything the services are handed but the shell exists before it, so that the front
  // of the set-up (the store and the usage collector) can start now: their events reach
  // the pages once the shell is attached, and there is no page before.
  p.events = std::make_unique<ShellEventSink>();
  p.pool = std::make_unique<TaskPool>(4);
  p.services.reset(new Services{*p.ports, *p.events, *p.pool});
  p.app = std::make_unique<AppHandle>(*p.services, p.options.arguments);
  p.subsystems = std::make_unique<Subsystems>(subsystem_list(), *p.services, Subsystems::AheadOnly{});
  p.steps = real_setup_steps(*p.app, *p.subsystems);
  if (p.options.start_ahead) p.ahead_thread = start_ahead_thread(*p.steps, p.ahead);

  auto shell = make_linux_shell(p.description);
  if (!shell) return fail(shell.error());
  p.shell = std::move(*shell);
  p.events->attach(*p.shell);

  AppHandle& app = *p.app;
  platform::gtk::GtkShell* shell_ptr = p.shell.get();

  start_deep_links(app, *p.shell, p.description, p.options.arguments);
  app.process().quit = [shell_ptr](int code) { shell_ptr->quit(code); };
  app.process().restart = [&app, &p] { return restart_process(app, p.instance); };
  {
    std::lock_guard lock(p.handoff_mutex);
    p.on_handoff = [&app, shell_ptr](platform::Handoff h) {
      shell_ptr->run_on_main([&app, args = std::move(h.args)] { on_second_instance(app, args); });
    };
    for (auto& h : p.early_handoffs) p.on_handoff(std::move(h));
    p.early_handoffs.clear();
  }

  p.dispatcher = std::make_unique<CommandDispatcher>(&app, app.states(), *p.pool);
  route_page_commands(*p.shell, *p.dispatcher);

  if (auto st = p.shell->create_configured_windows(); !st) return fail(st.error());
  add_linux_display_ports(*p.ports, *p.shell);
  p.surfaces = install_desktop_surfaces(app, std::move(p.ports->panel_window), std::move(p.ports->desktop_windows));
  // The other subsystems are made once the surfaces exist and the front of the set-up has
  // chosen the cache directory; then every one registers its commands.
  join_ahead(p.ahead_thread);
  add_surface_steps(*p.steps, app);
  p.subsystems->make_rest();
  CommandRegistry registry(*p.dispatcher);
  p.subsystems->register_commands(registry);
  return self;
}

std::expected<void, StartFailure> Application::setup() {
  if (parts_->set_up) return {};
  parts_->set_up = true;
  join_ahead(parts_->ahead_thread);
  return setup_application(*parts_->steps, std::cerr, std::exchange(parts_->ahead, std::nullopt));
}

namespace {

// Queues the next piece of `run` as a turn of its own on the main loop; `done` hears the
// outcome after the last piece or the fatal failure.
void queue_setup_piece(platform::gtk::GtkShell& shell, std::weak_ptr<SetupRun> run,
                       std::shared_ptr<std::function<void(SetupOutcome)>> done) {
  shell.run_on_main([&shell, run = std::move(run), done = std::move(done)] {
    auto alive = run.lock();
    if (!alive) return;
    auto more = alive->run_next();
    if (!more) return (*done)(std::unexpected(std::move(more.error())));
    if (*more) return queue_setup_piece(shell, alive, done);
    (*done)({});
  });
}

}  // namespace

void Application::setup_in_turns(std::function<void(SetupOutcome)> done) {
  Parts& p = *parts_;
  if (p.set_up) return done({});
  p.set_up = true;
  join_ahead(p.ahead_thread);
  p.setup_run = std::make_shared<SetupRun>(*p.steps, std::cerr, std::exchange(p.ahead, std::nullopt));
  queue_setup_piece(*p.shell, p.setup_run, std::make_shared<std::function<void(SetupOutcome)>>(std::move(done)));
}

int Application::run() {
  const int status = parts_->shell->run();
  // A change made in the loop's last turns is written before the program goes on to end.
  if (parts_->app)
    if (auto settings = parts_->app->settings()) settings->flush_saves();
  return status;
}

std::optional<app_config::ApplicationDescription> build_application_description(
    const std::function<Result<app_config::ApplicationDescription>()>& build, std::ostream& err) {
  std::string reason;
  try {
    auto built = build();
    if (built) return std::move(*built);
    reason = built.error().text();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  err << "the generated application context panicked during creation: " << reason << '\n';
  err.flush();
  return std::nullopt;
}

int run_application(std::vector<std::string> arguments) {
  // While the process still has one thread (it changes the environment).
  platform::gtk::quiet_system_memory_monitor();
  platform::gtk::no_software_gl_threads();
  // First of all, before the display and before any window: without its description
  // the application cannot start.
  auto description = build_application_description(
      [] { return app_config::generate_app_context_on_startup_thread(app_config::embedded_asset_table()); },
      std::cerr);
  if (!description) return kDescriptionFailureStatus;
  // After a restart: the previous image's children are ours now, and ended ones must not
  // stay as zombies. Declared before the application, the reaper stops after it.
  platform::InheritedChildren inherited = platform::reap_inherited_children();
  // The display is opened by the shell, after the front of the set-up has started on its
  // thread: loading the GL driver takes a tenth of a second or more, which the store and the
  // first usage scan need not wait for.
  prepare_linux_display();
  auto no_display = [] {
    std::cerr << "error while running quillmoth-ai: cannot open the display\n";
    return 1;
  };
  // With no display named at all there is nothing to start: that is said before the
  // application claims its instance or touches its folder.
  if (!linux_display_named() && !open_linux_display()) return no_display();
  // A start started from a menu has no terminal: a failure is shown in a window too.
  auto notice = make_linux_fatal_notice();
  // A failure before the shell opened the display (the instance folder, the set-up's
  // front) is said in its own words, in a window too once the display opens; the shell's
  // own failure to open it says "cannot open the display".
  auto early_failure = [&notice](std::string why) {
    if (!linux_display_open() && !open_linux_display()) {
      std::cerr << "error while running quillmoth-ai: " << why << '\n';
      std::cerr.flush();
      return 1;
    }
    return report_start_failure({std::move(why), {}}, *notice, std::cerr);
  };
  Result<std::unique_ptr<Application>> created;
  try {
    RunOptions options{std::move(arguments)};
    options.description = std::move(*description);
    options.start_ahead = true;
    created = Application::create(std::move(options));
  } catch (const std::exception& e) {
    return early_failure(e.what());
  }
  if (!created) return early_failure(created.error().text());
  if (!*created) return 0;  // the running instance took this launch
  Application& application = **created;
  std::optional<StartFailure> failed;
  // The set-up in turns of the loop: the windows draw and the pages' calls are answered
  // between its pieces.
  application.setup_in_turns([&application, &failed](SetupOutcome st) {
    if (st) return;
    failed = std::move(st.error());
    application.shell().quit(1);
  });
  int loop_status = application.run();
  if (!failed) return loop_status;
  // The half-started application goes first (its windows, and the single-instance claim
  // so that a start after the notice is not handed to this process).
  created->reset();
  return report_start_failure(*failed, *notice, std::cerr);
}

}  // namespace quillmoth
