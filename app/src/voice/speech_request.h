// The speech request: one recording sent to the account's speech service with the
// signed-in user's access token, its reply read strictly, the quota announced, and the
// recognised text tidied. A cancel aborts the transfer at once.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "account/account_state.h"
#include "account/records.h"
#include "base/util/result.h"
#include "net/http_client.h"
#include "voice/transcription.h"

namespace quillmoth::voice {

inline constexpr std::string_view kSignInFirst = "请先在 Quillmoth 设置中登录账号，再使用语音输入";
inline constexpr std::string_view kSpeechTimedOut = "语音识别超时，请稍后重试";
inline constexpr std::string_view kSpeechUnreachable = "无法连接 Quillmoth 语音服务，请检查网络";
inline constexpr std::string_view kSpeechSignedOut = "登录状态已失效，请重新登录 Quillmoth 后再使用语音输入";
inline constexpr std::string_view kSpeechNoData = "语音服务返回了无效的数据";
inline constexpr std::string_view kTranscribePath = "/api/voice/transcribe";

// The reply {code, data, message}.
struct VoiceResponse {
  std::int32_t code = 0;
  std::optional<Transcription> data;
  std::optional<std::string> message;
};

// Reads a reply body strictly: one JSON object, "code" a 32-bit integer, "data" a
// Transcription or null, "message" text or null, no key twice; the diagnostic otherwise.
Result<VoiceResponse> read_voice_response(std::string_view body);

// POST <root>/api/voice/transcribe[?appHint=<form-encoded hint>] with the bearer token, a
// fresh "X-Voice-Request-Id", "Content-Type: audio/wav", the WAV as body and a 120 s limit.
net::Request voice_transcribe_request(const account::AccountClient& service, const std::string& access_token,
                                      std::string wav, const std::optional<std::string>& app_hint,
                                      std::stop_token cancel);

// What the service made of the reply, before the quota announcement.
struct SpeechReply {
  Result<Transcription> result;
  bool refresh_quota = false;  // tell the front end to fetch the quota again
};
// The reply rules (status, body, code and message) without any announcement.
SpeechReply interpret_speech_reply(const net::Response& response);

// The user's sentence for a transfer that brought no reply: the time limit, or any other
// failure to reach the service.
std::string speech_transport_failure(const net::Failure& failure);

// The whole request for one recording: the token (renewed when missing or expired), the
// transfer, the reply and the quota announcement. With `cancel` requested the transfer is
// dropped at once and the result is an empty error text that callers must not show.
Result<Transcription> transcribe_recording(account::AccountState* state, std::string wav,
                                           const std::optional<std::string>& app_hint, std::stop_token cancel);

}  // namespace quillmoth::voice
