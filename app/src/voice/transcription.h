// What the speech service made of one recording: the text, the model that heard it and
// the quota the reply reported. The service's own record, apart from the request that
// fetches it, so the voice session can hold one without the network client and the
// sign-in state.
#pragma once

#include <optional>
#include <string>

#include "account/records.h"

namespace quillmoth::voice {

struct Transcription {
  std::string text;
  std::string model;
  std::optional<account::VoiceQuota> quota;
  bool operator==(const Transcription&) const = default;
};

}  // namespace quillmoth::voice
