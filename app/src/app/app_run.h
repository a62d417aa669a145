// The outermost layer of quillmoth_ai: the process entry (the usage-history repair or the
// application), and the run sequence that assembles the shell, the shared states, the
// command dispatcher and the set-up step and hands the main thread to the event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app_config/app_description.h"
#include "app_config/embedded_assets.h"
#include "app/start_failure.h"
#include "base/util/result.h"

namespace quillmoth {

class AppHandle;
namespace platform::gtk {
class GtkShell;
}

// The options of quillmoth_ai, as "--help" prints them.
std::string program_help_text();

// "--help" or "-h" among `arguments` (after the program path, whole-argument exact match)
// writes program_help_text() to `out` and gives 0, before anything else and without a
// display. Else "--tallyfix" among `arguments` (the program path included) runs `repair`
// and gives 0, or 1 after writing its error and a line break to `err`; no window, tray or
// logging is set up. Otherwise gives `run()`'s status.
int program_entry(const std::vector<std::string>& arguments, const std::function<Status()>& repair,
                  const std::function<int()>& run, std::ostream& err, std::ostream& out);

// The exit status when the application description cannot be built; nothing else has
// started then, no window in particular.
inline constexpr int kDescriptionFailureStatus = 101;

// Runs `build` and gives the description it builds. When it fails or throws, writes
// "the generated application context panicked during creation: <reason>" and a line
// break to `err` and gives none (the caller then ends with kDescriptionFailureStatus).
std::optional<app_config::ApplicationDescription> build_application_description(
    const std::function<Result<app_config::ApplicationDescription>()>& build, std::ostream& err);

struct RunOptions {
  std::vector<std::string> arguments;          // the program path first
  std::optional<app_config::AssetTable> assets;  // none: the embedded front end
  bool single_instance = true;                 // tests may start several in one process
  // Built already (run_application does it first); none: create() builds it from `assets`.
  std::optional<app_config::ApplicationDescription> description;
  // The front of the set-up (settings, folders, log, store, the usage collector) starts in
  // create(), on a thread of its own while the shell is built, instead of in setup().
  bool start_ahead = false;
};

// The assembled desktop application. GTK must be initialised; main thread only.
class Application {
 public:
  // Builds the description on its 8 MiB thread, claims the single instance (a later
  // launch hands its arguments over and gets a null application), creates the shell with
  // the main window and installs the dispatcher.
  static Result<std::unique_ptr<Application>> create(RunOptions options);
  ~Application();

  // The set-up step (once); its failure aborts the start.
  std::expected<void, StartFailure> setup();
  // The same set-up, once, as pieces in turns of the running loop, each queued when the
  // one before it has run; `done` hears its outcome (after the last piece, or at the fatal
  // failure that ends it), unless the application is gone first.
  void setup_in_turns(std::function<void(std::expected<void, StartFailure>)> done);
  // Runs the event loop until quit; gives the exit status.
  int run();

  AppHandle& handle();
  platform::gtk::GtkShell& shell();

 private:
  Application();
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Runs the application on the calling (main) thread and gives the process's exit status.
int run_application(std::vector<std::string> arguments);

// What a later launch does in the running instance: hands its arguments (without the
// program path) to the deep-link facility, opens or focuses the settings window at the
// first "--settings" (a failure is dropped), and at the first "--voice" starts a voice
// recording or ends the one running. The main window is left alone.
void on_second_instance(AppHandle& app, const std::vector<std::string>& arguments);

}  // namespace quillmoth
