// The real set-up steps: each step of the set-up sequence bound to the subsystem that
// performs it. Steps of subsystems that are not built yet stay empty.
#pragma once

#include "app/setup.h"

namespace quillmoth {

class AppHandle;
class Subsystems;

// The steps for the running application. Every state they register goes into
// `app.states()`; the log writer guard is registered as a LogWriterGuard. The session
// refresh starts the account subsystem (and the sign-in flows), and the services step
// starts the services of `subsystems` (which outlives the steps) in the order of their
// list.
// Steps made before the shell exists (so that the front of the set-up can run while the
// shell is built) lack those over the surfaces and the deep-link facility:
// add_surface_steps adds them once those exist.
SetupSteps real_setup_steps(AppHandle& app, Subsystems& subsystems);

// The topmost guard, the tray and the deep-link handler, each only when what it works on
// exists (no display: no surfaces).
void add_surface_steps(SetupSteps& s, AppHandle& app);

}  // namespace quillmoth
