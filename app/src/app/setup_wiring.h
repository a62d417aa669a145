// The real set-up steps: each step of the set-up sequence bound to the subsystem that
// performs it. Steps of subsystems that are not built yet stay empty.
#pragma once

#include "app/app_handle.h"
#include "app/setup.h"

namespace quillmoth {

// The steps for the running application. Every state they register goes into
// `app.states()`; the log writer guard is registered as a LogWriterGuard.
SetupSteps real_setup_steps(AppHandle& app);

}  // namespace quillmoth
