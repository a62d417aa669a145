// The application's side of deep links: at set-up it takes the links the program was
// started with and subscribes to those later launches hand over, and passes each batch to
// the community sign-in's link handler.
#pragma once

#include <string>
#include <vector>

#include "seams/app_handle.h"
#include "base/util/result.h"

namespace quillmoth {

// Subscribes to the deep-link facility registered in app.states() and hands it the
// start-up links at once; also logs a failed scheme registration (a warning: links still
// arrive from a second launch). Fails when no facility is registered.
Status register_deep_link_handler(AppHandle& app);

// One batch of links of our scheme, handed to the community site authorisation. Each link
// is logged by its scheme and host only: its query may carry a one-time request or token.
void handle_community_deep_link(AppHandle& app, const std::vector<std::string>& urls);

}  // namespace quillmoth
