// The desktop shell port as a whole: the parts below, each for the callers that need
// only it. The shell's own command core and the run sequence take the whole; everything
// else takes the narrowest part it uses.
#pragma once

#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "platform/page_channel.h"
#include "platform/screens.h"
#include "platform/system_integration.h"
#include "platform/tray_menus.h"
#include "platform/window_host.h"

namespace quillmoth::platform {

class Shell : public WindowHost,
              public Screens,
              public EventLoop,
              public PageChannel,
              public TrayMenus,
              public Dialogs,
              public SystemIntegration {
 public:
  ~Shell() override = default;
};

}  // namespace quillmoth::platform
