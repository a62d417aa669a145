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

#include "app_config/embedded_assets.h"
#include "app_handle.h"
#include "util/result.h"

namespace quillmoth {

namespace platform::gtk {
class GtkShell;
}

// "--tallyfix" among `arguments` (the program path included, whole-argument exact match)
// runs `repair` and gives 0, or 1 after writing its error and a line break to `err`; no
// window, tray or logging is set up. Otherwise gives `run()`'s status.
int program_entry(const std::vector<std::string>& arguments, const std::function<Status()>& repair,
                  const std::function<int()>& run, std::ostream& err);

struct RunOptions {
  std::vector<std::string> arguments;          // the program path first
  std::optional<app_config::AssetTable> assets;  // none: the embedded front end
  bool single_instance = true;                 // tests may start several in one process
};

// The assembled desktop application. GTK must be initialised; main thread only.
class Application {
 public:
  // Builds the description on its 8 MiB thread, claims the single instance (a later
  // launch hands its arguments over and gets a null application), creates the shell with
  // the main window and installs the dispatcher.
  static Result<std::unique_ptr<Application>> create(RunOptions options);
  ~Application();

  // The set-up step (once); its error aborts the start.
  Status setup();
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
// program path) to the deep-link facility, and opens or focuses the settings window at
// the first "--settings" (a failure is dropped). The main window is left alone.
void on_second_instance(AppHandle& app, const std::vector<std::string>& arguments);

}  // namespace quillmoth
