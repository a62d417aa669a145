/*
 * Sends one recording to the speech service and turns what comes back into a transcription or a
 * sentence for the user. transcribe_recording drives the path: it gets a token, builds and sends
 * the request, hands the response to interpret_speech_reply and then announces the quota. The body
 * is read in two layers, the outer record and the transcription inside it, and a failure in either
 * fails the whole read. The readers and the request builder keep nothing between calls.
 */
#include "voice/speech_request.h"

#include <array>
#include <cstdio>

#include "account/voice_access.h"
#include "base/util/json_document.h"
#include "base/util/utf8.h"
#include "base/util/uuid.h"
#include "voice/transcript_text.h"

namespace quillmoth::voice {

namespace {

using jsondoc::Value;

// A number may arrive as the signed or the unsigned kind, so each gets its own range check.
// 2147483648 is one above INT32_MAX and fails, as does the text "0".
Result<std::int32_t> read_i32(const Value& v) {
  if (v.kind == Value::Kind::signed_integer && v.signed_integer >= INT32_MIN && v.signed_integer <= INT32_MAX)
    return std::int32_t(v.signed_integer);
  if (v.kind == Value::Kind::unsigned_integer && v.unsigned_integer <= INT32_MAX) return std::int32_t(v.unsigned_integer);
  return fail("invalid value: " + jsondoc::describe(v) + ", expected i32");
}

Result<Transcription> read_transcription(const Value& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"text", "model", "quota"};
  Transcription t;
  auto seen = jsondoc::read_record(value, {"struct Transcription", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    // A null quota returns early and so counts the same as an absent one.
    if (i == 2) {
      if (v.is_null()) return {};
      auto q = account::read_voice_quota(v);
      if (!q) return fail(q.error());
      t.quota = std::move(*q);
      return {};
    }
    auto s = jsondoc::read_text(v);
    if (!s) return fail(s.error());
    (i == 0 ? t.text : t.model) = std::move(*s);
    return {};
  });
  if (!seen) return fail(seen.error());
  // An empty string in t cannot tell a missing field from an empty one, so presence is taken from
  // seen.
  if (!(*seen)[0]) return fail(jsondoc::missing_field("text"));
  if (!(*seen)[1]) return fail(jsondoc::missing_field("model"));
  return t;
}

std::string form_encode(std::string_view s) {
  std::string out;
  // The bytes are unsigned because std::isalnum must not get a negative value and %02X would print
  // a sign-extended one. The bracket （ is the bytes EF BC 88 and becomes %EF%BC%88.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += char(c);
    else if (c == ' ') out += '+';
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string with_status(std::string_view head, long status) { return std::string(head) + std::to_string(status) + "）"; }

}  // namespace

Result<VoiceResponse> read_voice_response(std::string_view body) {
  auto doc = jsondoc::parse_document(body);
  if (!doc) return fail(doc.error());
  static constexpr std::array<std::string_view, 3> kKeys = {"code", "data", "message"};
  VoiceResponse r;
  auto seen = jsondoc::read_record(*doc, {"struct VoiceResponse", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    if (i == 0) {
      auto c = read_i32(v);
      if (!c) return fail(c.error());
      r.code = *c;
    } else if (i == 1) {
      if (v.is_null()) return {};
      auto t = read_transcription(v);
      if (!t) return fail(t.error());
      r.data = std::move(*t);
    } else {
      auto m = jsondoc::read_optional_text(v);
      if (!m) return fail(m.error());
      r.message = std::move(*m);
    }
    return {};
  });
  if (!seen) return fail(seen.error());
  if (!(*seen)[0]) return fail(jsondoc::missing_field("code"));
  return r;
}

net::Request voice_transcribe_request(const account::AccountClient& service, const std::string& access_token,
                                      std::string wav, const std::optional<std::string>& app_hint,
                                      std::stop_token cancel) {
  net::Request r;
  r.method = "POST";
  r.url = account::account_endpoint_url(service.root, kTranscribePath);
  // Without a hint no question mark is added; a present but empty hint still gives "?appHint=".
  if (app_hint) r.url += "?appHint=" + form_encode(*app_hint);
  r.headers = {{"Authorization", "Bearer " + access_token},
               {"X-Voice-Request-Id", new_uuid_v4()},
               {"Content-Type", "audio/wav"}};
  r.body = std::move(wav);
  r.timeout = std::chrono::seconds(120);
  r.stop = std::move(cancel);
  return r;
}

SpeechReply interpret_speech_reply(const net::Response& response) {
  const long status = response.status;
  // Decided before the body is looked at, so a 401 carrying code 0 and a full transcription still
  // reports a lost sign-in.
  if (status == 401) return {fail(std::string(kSpeechSignedOut)), true};
  auto unreadable = [&] { return SpeechReply{fail(with_status("语音服务响应异常（HTTP ", status)), false}; };
  // The head arrived but the body did not finish, so the part that did come is not parsed.
  if (response.body_failure) return unreadable();
  auto reply = read_voice_response(response.body);
  if (!reply) return unreadable();
  if (status >= 200 && status <= 299 && reply->code == 0) {
    if (!reply->data) return {fail(std::string(kSpeechNoData)), false};
    Transcription t = std::move(*reply->data);
    t.text = clean_transcript_text(t.text);
    return {std::move(t), false};
  }
  // The flag depends on the code alone here: HTTP 500 with 50321 sets it, HTTP 429 with code 1
  // does not.
  const bool refresh = reply->code == 40321 || reply->code == 42921 || reply->code == 50321;
  // Trimming only tests for a blank message; the text is passed on with its own spaces.
  if (reply->message && !utf8::trim_white_space(*reply->message).empty()) return {fail(*reply->message), refresh};
  return {fail(with_status("语音识别失败（HTTP ", status)), refresh};
}

std::string speech_transport_failure(const net::Failure& failure) {
  return std::string(failure.kind == net::FailureKind::timeout ? kSpeechTimedOut : kSpeechUnreachable);
}

Result<Transcription> transcribe_recording(account::AccountState* state, std::string wav,
                                           const std::optional<std::string>& app_hint, std::stop_token cancel) {
  if (!state) return fail(std::string(kSignInFirst));
  auto grant = account::ensure_access_token(*state);
  if (!grant) return fail(grant.error());
  if (!*grant) return fail(std::string(kSignInFirst));
  if (!state->service) return fail(state->service.error());
  // Catches a cancel that came during the token step, before the recording is sent.
  if (cancel.stop_requested()) return fail(std::string());

  auto response = state->service->http->send(
      voice_transcribe_request(*state->service, (*grant)->access_token, std::move(wav), app_hint, cancel));
  // Tested before the response, so an aborted transfer is not reported as an unreachable service
  // and a reply that came in anyway announces no quota.
  if (cancel.stop_requested()) return fail(std::string());
  if (!response) return fail(speech_transport_failure(response.error()));
  SpeechReply reply = interpret_speech_reply(*response);
  // A success announces its quota if it has one. A failure with the refresh flag announces an
  // empty quota for the user, and other replies announce nothing.
  if (reply.result && reply.result->quota)
    account::publish_voice_quota(*state, (*grant)->user_id, reply.result->quota);
  else if (!reply.result && reply.refresh_quota)
    account::publish_voice_quota(*state, (*grant)->user_id, std::nullopt);
  return std::move(reply.result);
}

}  // namespace quillmoth::voice
