/*
 * Builds a KWin script that compares the pointer with one window's frame, and turns the script's
 * 'in' and 'out' reports into a bool for the callback.
 */
#include "platform/kwin/kwin_pointer_watch.h"

#include <string>
#include <utility>

namespace quillmoth::platform::kwin {

namespace {

// Runs inside KWin on each move of its pointer: a few comparisons, and a report only when
// the pointer crosses the window's frame.
constexpr const char* kWatchBody = R"(
var qm_client = null;
var qm_inside = null;
function qm_find() {
  // KWin 6 names the list windowList, KWin 5 clientList.
  var list = workspace.windowList ? workspace.windowList() : workspace.clientList();
  for (var i = 0; i < list.length; ++i) if (list[i].windowId == qm_window) return list[i];
  return null;
}
function qm_check() {
  if (!qm_client) qm_client = qm_find();
  if (!qm_client) return;
  var p = workspace.cursorPos, g = qm_client.frameGeometry;
  var now = p.x >= g.x && p.y >= g.y && p.x < g.x + g.width && p.y < g.y + g.height;
  if (now === qm_inside) return;
  qm_inside = now;
  report(now ? 'in' : 'out');
}
workspace.cursorPosChanged.connect(qm_check);
(workspace.windowRemoved || workspace.clientRemoved).connect(function (c) { if (c === qm_client) qm_client = null; });
qm_check();
)";

}  // namespace

// The id goes ahead of the fixed body as a decimal number, for example "var qm_window = 4194311;".
// In the body qm_inside starts as null, equal to neither true nor false, so the first check that
// finds the window always reports.
KwinPointerWatch::KwinPointerWatch(unsigned long xid, std::function<void(bool over)> on_change)
    : script_("var qm_window = " + std::to_string(xid) + ";\n" + kWatchBody,
              [on_change = std::move(on_change)](const std::string& text) {
                // Any other text is dropped, so the callback sees only these two states.
                if (text == "in" || text == "out") on_change(text == "in");
              }) {}

}  // namespace quillmoth::platform::kwin
