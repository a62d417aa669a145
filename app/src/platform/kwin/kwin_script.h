// A script run inside KWin, through its scripting interface on the session bus, that can
// talk back: the script's `report(text)` reaches the owner's handler. KWin's own view of
// the desktop (where its pointer is, where its windows are) is there for no other client:
// through Xwayland an X11 client sees the pointer only while it is over an X11 window.
//
// All of it belongs to the thread of GLib's default main context (GTK's): nothing waits
// for KWin. Loading and starting go on behind the caller, reports come from that context's
// loop, and a script still loading when its object goes is unloaded once KWin has it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quillmoth::platform::kwin {

// Whether KWin is on the session bus (asked of the bus once; the answer is kept).
bool kwin_present();

class KwinScript {
 public:
  using Report = std::function<void(const std::string& text)>;

  // Loads `body` (JavaScript for KWin's scripting) into KWin and starts it. Inside it,
  // `report(text)` calls `on_report` with the text: only KWin's own calls with this
  // script's secret token count, so no other client of the bus can speak for it.
  KwinScript(const std::string& body, Report on_report);
  // Unloads the script.
  ~KwinScript();
  KwinScript(const KwinScript&) = delete;
  KwinScript& operator=(const KwinScript&) = delete;

  // Why the script is not running: empty while it loads or runs.
  std::string error() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quillmoth::platform::kwin
