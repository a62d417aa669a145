#include "ipc/reply_shapes.h"

#include <array>

namespace quillmoth {
namespace {

// Written by monitors::work_usage_json.
constexpr std::array<ReplyField, 2> kWorkDay = {{
    {"date", "text"},
    {"value", "number"},
}};
constexpr std::array<ReplyField, 5> kWorkUsage = {{
    {"state", "text"},
    {"message", "text"},
    {"units", "text | null"},
    {"days", "WorkDay[]"},
    {"syncedAt", "text | null"},
}};

// Written by voice::write_snapshot.
constexpr std::array<ReplyField, 7> kVoiceStateSnapshot = {{
    {"sessionId", "number"},
    {"phase", "text"},
    {"subStage", "text | null"},
    {"startedAtMs", "number | null"},
    {"message", "text | null"},
    {"text", "text | null"},
    {"durationMs", "number | null"},
}};

// Written by windows::panel_placement_json.
constexpr std::array<ReplyField, 3> kPanelPlacement = {{
    {"atEdge", "bool"},
    {"reason", "text | null"},
    {"notes", "text[]"},
}};

constexpr std::array<ReplyShape, 4> kShapes = {{
    {"WorkDay", "One day of the Codex work usage: \"YYYY-MM-DD\" and the day's figure.", kWorkDay},
    {"WorkUsage",
     "A month of Codex work usage; state is ready, cached, error, disabled or auth-required.",
     kWorkUsage},
    {"VoiceStateSnapshot", "The voice session as the HUD is told it (also \"voice-state-changed\").",
     kVoiceStateSnapshot},
    {"PanelPlacement", "Whether the panel can sit at a screen edge in this session, and why not (null when it can); "
     "what else the settings' general section tells of the panel and the tray.",
     kPanelPlacement},
}};

}  // namespace

std::span<const ReplyShape> reply_shapes() { return kShapes; }

const ReplyShape* find_reply_shape(std::string_view name) {
  for (const auto& s : kShapes) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace quillmoth
