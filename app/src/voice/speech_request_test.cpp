// The speech request against the account-service stand-in over HTTPS: what is sent, how
// each reply reads, which replies announce the quota, and a cancel in flight.
#include "voice/speech_request.h"

#include <future>

#include "account/account_commands.h"
#include "account_test_fixture.h"
#include "ipc/event_table.h"

namespace quillmoth::voice {
namespace {

using account::testing::AccountFixture;
using quillmoth::testing::Reply;
using namespace std::chrono_literals;

// Spliced unquoted into a reply's data object, so it has to stay a complete JSON object.
constexpr const char* kQuota =
    R"({"claimed":true,"limit":100,"used":4,"remaining":96,"resetsAt":"2025-07-01T00:00:00Z","available":true,"reason":null})";

class SpeechRequest : public AccountFixture {
 protected:
  // Signing in leaves its own events and requests behind. Both logs are cleared so that the counts
  // in a test cover only what the test itself does.
  void sign_in_alice() {
    ASSERT_TRUE(account::sign_in_with(*state, mobile_login("13812345678")));
    events.clear();
    service.http().clear_log();
  }
  void answer(Reply r) { service.http().script("POST", std::string(kTranscribePath), std::move(r)); }
  // Keeps the payloads in the order the events were recorded and drops events of other names, such
  // as those of the account.
  std::vector<std::string> quota_events() const {
    std::vector<std::string> out;
    for (const auto& e : events.events())
      if (e.name == events::kVoiceQuotaChanged) out.push_back(e.payload);
    return out;
  }
};

// Two recordings in a row: the first has a hint and a quota in its reply, the second has neither,
// so the second half shows what must be left out.
TEST_F(SpeechRequest, SendsTheWavWithTokenIdAndHint) {
  sign_in_alice();
  answer({200, std::string(R"({"code":0,"data":{"text":"  <transcript> 你好 </transcript>xxxxxxxx","model":"asr-2","quota":)") + kQuota + "}}"});
  // The 40 zero bytes check that the body is sent by length; handling it as a C string would cut
  // it after "RIFF".
  const std::string wav = std::string("RIFF") + std::string(40, '\0') + "\x01\x02";
  auto t = transcribe_recording(state.get(), wav, "JetBrains IDE（代码编辑器）", {});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->model, "asr-2");
  auto sent = service.http().requests("POST", std::string(kTranscribePath));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, wav);
  EXPECT_EQ(sent[0].header("Content-Type"), "audio/wav");
  EXPECT_EQ(sent[0].header("Authorization")->substr(0, 7), "Bearer ");
  const auto id = sent[0].header("X-Voice-Request-Id");
  ASSERT_TRUE(id);
  // A UUID in text form is 32 hex digits and 4 hyphens, 36 characters. Index 14 follows the groups
  // of 8 and 4 digits and two hyphens, and holds the version digit.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
  // The space turns into a plus sign, and each of the seven non-ASCII characters into three
  // percent-encoded UTF-8 bytes.
  EXPECT_EQ(sent[0].target, std::string(kTranscribePath) +
                                "?appHint=JetBrains+IDE%EF%BC%88%E4%BB%A3%E7%A0%81%E7%BC%96%E8%BE%91%E5%99%A8%EF%BC%89");
  ASSERT_EQ(quota_events().size(), 1u);
  EXPECT_NE(quota_events()[0].find("\"remaining\":96"), std::string::npos);

  answer({200, R"({"code":0,"data":{"text":"plain","model":"m"}})"});
  auto again = transcribe_recording(state.get(), wav, std::nullopt, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "plain");
  EXPECT_EQ(service.http().requests().back().target, std::string(kTranscribePath));  // no query at all
  // The id belongs to a request, not to the session or the recording: the same WAV sent again gets
  // a new one.
  EXPECT_NE(service.http().requests().back().header("X-Voice-Request-Id"), id);
  EXPECT_EQ(quota_events().size(), 1u);  // no quota in that reply, nothing announced
}

// There are spaces both outside and inside the tags, so the text has to be trimmed after the tags
// are gone as well as before.
TEST_F(SpeechRequest, TranscriptTagsAreCleaned) {
  sign_in_alice();
  answer({200, R"({"code":0,"data":{"text":" <transcript>  打开终端  </transcript> ","model":"m"}})"});
  auto t = transcribe_recording(state.get(), "wav", std::nullopt, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "打开终端");
}

TEST_F(SpeechRequest, RepliesReadByStatusCodeAndMessage) {
  sign_in_alice();
  // One reply, the exact sentence the user gets for it, and whether an empty quota must be
  // announced.
  struct Case {
    Reply reply;
    std::string error;
    bool quota_refresh;
  };
  // The rows follow the order of the checks in interpret_speech_reply. The 401 and 503 rows carry
  // a body that would be a success under status 200, so the status must win. Code 2147483648 is
  // one past the 32-bit range. An unknown key is accepted, while a repeated one makes the body
  // unreadable.
  const std::vector<Case> cases = {
      {{401, R"({"code":0,"data":{"text":"x","model":"m"}})"}, std::string(kSpeechSignedOut), true},
      {{200, R"({"code":40321,"message":"额度已用完"})"}, "额度已用完", true},
      {{200, R"({"code":42921})"}, "语音识别失败（HTTP 200）", true},
      {{429, R"({"code":1,"message":"   "})"}, "语音识别失败（HTTP 429）", false},
      {{500, R"({"code":50321,"message":" 忙 "})"}, " 忙 ", true},
      {{503, R"({"code":0,"data":{"text":"x","model":"m"}})"}, "语音识别失败（HTTP 503）", false},
      {{502, "<html>bad gateway</html>", "text/html"}, "语音服务响应异常（HTTP 502）", false},
      {{200, R"({"code":0,"code":0,"data":null})"}, "语音服务响应异常（HTTP 200）", false},
      {{200, R"({"code":"0"})"}, "语音服务响应异常（HTTP 200）", false},
      {{200, R"({"code":2147483648})"}, "语音服务响应异常（HTTP 200）", false},
      {{200, R"({"code":0,"data":{"text":"x"}})"}, "语音服务响应异常（HTTP 200）", false},
      {{200, R"({"code":0,"data":{"text":1,"model":"m"}})"}, "语音服务响应异常（HTTP 200）", false},
      {{200, R"({"code":0})"}, std::string(kSpeechNoData), false},
      {{200, R"({"code":0,"data":null,"extra":1})"}, std::string(kSpeechNoData), false},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so an announcement from an earlier row cannot be counted for this one.
    events.clear();
    answer(c.reply);
    auto t = transcribe_recording(state.get(), "wav", std::nullopt, {});
    ASSERT_FALSE(t) << c.reply.body;
    EXPECT_EQ(t.error(), c.error) << c.reply.body;
    const auto q = quota_events();
    if (c.quota_refresh) {
      ASSERT_EQ(q.size(), 1u) << c.reply.body;
      // Compared as parsed JSON, so key order and spacing in the payload do not matter.
      EXPECT_EQ(nlohmann::json::parse(q[0]), nlohmann::json::parse(R"({"userId":"u-alice","quota":null})"));
    } else {
      EXPECT_TRUE(q.empty()) << c.reply.body;
    }
  }
}

// Nobody signs in here, so the first call has a state without a session and the second has no
// state at all. Both must end in the same sentence, before any request goes out.
TEST_F(SpeechRequest, NoSessionOrNoServiceSendsNothing) {
  auto t = transcribe_recording(state.get(), "wav", std::nullopt, {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), kSignInFirst);
  EXPECT_EQ(transcribe_recording(nullptr, "wav", std::nullopt, {}).error(), kSignInFirst);
  EXPECT_TRUE(service.http().requests("POST", std::string(kTranscribePath)).empty());
}

TEST_F(SpeechRequest, ExpiredTokenIsRenewedFirst) {
  sign_in_alice();
  // The boundary case: a token whose expiry equals the current time already counts as expired, so
  // one refresh request must come before the recording is sent.
  clock.advance(3600s);  // expiry == now
  answer({200, R"({"code":0,"data":{"text":"ok","model":"m"}})"});
  ASSERT_TRUE(transcribe_recording(state.get(), "wav", std::nullopt, {}));
  EXPECT_EQ(service.http().requests("POST", "/api/auth/refresh").size(), 1u);
  EXPECT_EQ(account_events().size(), 1u);
}

TEST_F(SpeechRequest, CancelInFlightAbortsTheTransferAtOnce) {
  sign_in_alice();
  Reply held{200, R"({"code":0,"data":{"text":"late","model":"m","quota":null}})"};
  // The gate keeps the service from answering, so the call can only end through the cancel.
  held.gate = "speech";
  answer(held);
  std::stop_source cancel;
  auto done = std::async(std::launch::async, [&] {
    return transcribe_recording(state.get(), "wav", std::nullopt, cancel.get_token());
  });
  // Waits until the request has reached the service; a stop before that could be caught by the
  // check ahead of the transfer and prove nothing about aborting one.
  ASSERT_TRUE(service.http().wait_held("speech"));
  const auto t0 = std::chrono::steady_clock::now();
  cancel.request_stop();
  // The gate is still closed at this point, so returning within a second shows that the call did
  // not wait for the reply.
  auto r = done.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(r);
  EXPECT_TRUE(quota_events().empty());
  service.http().release("speech");

  std::stop_source before;
  before.request_stop();
  // Drops the held request from the log, so the last check sees only the call whose token was
  // stopped beforehand.
  service.http().clear_log();
  EXPECT_FALSE(transcribe_recording(state.get(), "wav", std::nullopt, before.get_token()));
  EXPECT_TRUE(service.http().requests("POST", std::string(kTranscribePath)).empty());
}

TEST_F(SpeechRequest, StallPastTheLimitIsATimeout) {
  sign_in_alice();
  // The speech client keeps the account client's settings; a short client limit stands in
  // for the 120 s of the request itself.
  net::Response r;
  r.status = 200;
  r.body = "{";
  // The status came but the body stalled. This gives the unreadable-reply sentence, not the
  // timeout one, which is kept for transfers that bring no response at all.
  r.body_failure = net::Failure{net::FailureKind::timeout, "stalled"};
  EXPECT_EQ(interpret_speech_reply(r).result.error(), "语音服务响应异常（HTTP 200）");
  auto request = voice_transcribe_request(*state->service, "tok", "wav", std::nullopt, {});
  EXPECT_EQ(request.timeout, std::chrono::milliseconds(120000));
  EXPECT_EQ(request.method, "POST");
}

TEST_F(SpeechRequest, TransfersWithoutAReplyGiveTheirSentences) {
  sign_in_alice();
  Reply held{200, R"({"code":0,"data":{"text":"late","model":"m"}})"};
  held.gate = "stall";
  answer(held);
  // Requests go straight to the HTTP client here, because transcribe_recording would set the 120 s
  // limit itself.
  auto base = voice_transcribe_request(*state->service, "tok", "wav", std::nullopt, {});
  struct Case {
    std::string url;
    std::string sentence;
  };
  // The first case reaches the service but is held at the gate beyond 300 ms. The second goes to a
  // loopback port where nothing is expected to listen, so the connection itself fails.
  const std::vector<Case> cases = {
      {base.url, std::string(kSpeechTimedOut)},  // no head within the limit
      {"https://127.0.0.1:1" + std::string(kTranscribePath), std::string(kSpeechUnreachable)},
  };
  for (const auto& c : cases) {
    auto request = base;
    request.url = c.url;
    request.timeout = 300ms;  // stands in for the request's own 120 s
    auto response = state->service->http->send(request);
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(speech_transport_failure(response.error()), c.sentence) << c.url;
  }
  // Opens the gate so that the held reply does not stand in the way of the next recording.
  service.http().release("stall");
  // The next recording goes through as usual.
  answer({200, R"({"code":0,"data":{"text":"again","model":"m"}})"});
  auto t = transcribe_recording(state.get(), "wav", std::nullopt, {});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->text, "again");
}

}  // namespace
}  // namespace quillmoth::voice
