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
constexpr std::array<ReplyField, 2> kPanelPlacement = {{
    {"atEdge", "bool"},
    {"reason", "text | null"},
}};

// Written by windows::on_panel_pointer ("panel-pointer").
constexpr std::array<ReplyField, 1> kPanelPointer = {{
    {"over", "bool"},
}};

// Written by voice::write_level ("voice-level").
constexpr std::array<ReplyField, 2> kVoiceLevel = {{
    {"level", "number"},
    {"peak", "number"},
}};

// Written by account::voice_quota_event_payload ("quillmoth-voice-quota-changed").
constexpr std::array<ReplyField, 2> kVoiceQuotaChange = {{
    {"quota", "VoiceQuota | null"},
    {"userId", "text"},
}};

// Written by file_watching_json.
constexpr std::array<ReplyField, 2> kFileWatching = {{
    {"live", "bool"},
    {"notice", "text | null"},
}};

constexpr std::array<ReplyShape, 8> kShapes = {{
    {"WorkDay", "One day of the Codex work usage: \"YYYY-MM-DD\" and the day's figure.", kWorkDay},
    {"WorkUsage",
     "A month of Codex work usage; state is ready, cached, error, disabled or auth-required.",
     kWorkUsage},
    {"VoiceStateSnapshot", "The voice session as the HUD is told it (also \"voice-state-changed\").",
     kVoiceStateSnapshot},
    {"PanelPlacement", "Whether the panel can sit at a screen edge in this session, and why not (null when it can).",
     kPanelPlacement},
    {"PanelPointer", "Whether the pointer is over the panel or its menu.", kPanelPointer},
    {"VoiceLevel", "The microphone's level and peak while recording, each 0 to 1.", kVoiceLevel},
    {"VoiceQuotaChange", "The voice quota of the signed-in user, after the service told a new one.",
     kVoiceQuotaChange},
    {"FileWatching", "Whether every folder watch is live, and the line about the fallback to periodic scans (null when live).",
     kFileWatching},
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
