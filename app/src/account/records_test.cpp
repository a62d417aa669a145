/*
 * Checks the account readers and writers, and those of the sign-in records, against literal JSON.
 * Readers that take a parsed value get it from doc, while the saved session is read from raw text.
 * Writers are judged by their exact output, so key order and nulls count as well as values. The
 * loops print their input on a mismatch so that the failing row can be found.
 */
#include "account/records.h"

#include <gtest/gtest.h>

#include "account/sign_in_records.h"

namespace quillmoth::account {
namespace {

// Reports text that does not parse without ending the test, since a fatal assertion cannot be used
// in a function that returns a value. The default value returned then lets the test go on.
jsondoc::Value doc(std::string_view text) {
  auto d = jsondoc::parse_document(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : jsondoc::Value{};
}

constexpr const char* kUser = R"({"userId":"u1"})";

// Wraps the varying members between fixed valid ones, so a refused row is refused for what it
// passed in. The argument has no outer commas, as both are added here.
std::string login(std::string_view members) {
  return std::string(R"({"accessToken":"a","tokenType":"Bearer",)") + std::string(members) + R"(,"user":)" + kUser + "}";
}

TEST(AccountRecords, LoginResultReadsOnlyWhatItDeclares) {
  struct Case {
    std::string text;
    bool readable;
  };
  // 4294967295 is the largest unsigned 32-bit value and is read, while one more is refused. 7200.0
  // and 7.2e3 are whole in value but written as floating-point numbers, which is enough to refuse
  // them. The rows that spell out the full text change parts that login keeps fixed.
  const Case cases[] = {
      {login(R"("expiresIn":7200)"), true},
      {login(R"("expiresIn":4294967295)"), true},
      {login(R"("expiresIn":7200,"refreshToken":"r","refreshExpiresIn":60)"), true},
      {login(R"("expiresIn":7200,"refreshToken":null,"refreshExpiresIn":null)"), true},
      {login(R"("expiresIn":7200,"extra":[1,{"x":2}],"extra":3)"), true},  // undeclared, repeated: skipped
      {login(R"("expiresIn":7200.0)"), false},
      {login(R"("expiresIn":7.2e3)"), false},
      {login(R"("expiresIn":"7200")"), false},
      {login(R"("expiresIn":-1)"), false},
      {login(R"("expiresIn":4294967296)"), false},
      {login(R"("expiresIn":7200,"expiresIn":7200)"), false},  // declared twice, even equal
      {login(R"("expiresIn":7200,"refreshExpiresIn":"60")"), false},
      {login(R"("expiresIn":7200,"refreshToken":5)"), false},
      {R"({"accessToken":"a","expiresIn":1,"user":{"userId":"u"}})", false},  // no tokenType
      {R"({"accessToken":"a","tokenType":"Bearer","expiresIn":1,"user":null})", false},
      {R"({"accessToken":"a","tokenType":"Bearer","expiresIn":1,"user":{"userid":"u"}})", false},
      {R"({"accessToken":"a","tokenType":"Bearer","expiresIn":1,"user":{"userId":7}})", false},
      {R"({"accessToken":null,"tokenType":"Bearer","expiresIn":1,"user":{"userId":"u"}})", false},
      {R"(["a","Bearer",1,null,null,{"userId":"u"}])", false},
  };
  for (const auto& c : cases) {
    auto r = read_login_result(doc(c.text));
    // The reader's diagnostic is appended when it refused, so a row that should have been readable
    // shows its reason.
    EXPECT_EQ(r.has_value(), c.readable) << c.text << (r ? "" : " -> " + r.error().text());
  }
  auto r = read_login_result(doc(login(R"("expiresIn":4294967295)")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->expires_in, 4294967295u);
  EXPECT_FALSE(r->refresh_token);
  EXPECT_FALSE(r->refresh_expires_in);
  EXPECT_EQ(r->user.user_id, "u1");
}

TEST(AccountRecords, MobileIsKeptMaskedOrNotAtAll) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // A row yields none either for its length or for its pieces. 138-1234-567 has 12 bytes, and
  // +4413812345678 has 14 but lacks the +86 that would allow them. 138**345678 has the right 11,
  // yet its middle four are **34, neither all digits nor all stars.
  const Case cases[] = {
      {"13812345678", "138****5678"},
      {"+8613812345678", "138****5678"},
      {"138****5678", "138****5678"},
      {"+86138****5678", "138****5678"},
      {"1381234567", std::nullopt},
      {"138123456789", std::nullopt},
      {"138-1234-567", std::nullopt},
      {"138 1234 567", std::nullopt},
      {"+4413812345678", std::nullopt},
      {"138**345678", std::nullopt},
      {"138*2*45678", std::nullopt},
      {"", std::nullopt},
      {"+86", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_mobile(c.in), c.out) << c.in;
    // The same text goes through the profile reader, which has to succeed even where no mobile is
    // kept. Plain concatenation works because none of the inputs needs escaping in JSON.
    auto p = read_account_profile(doc(std::string(R"({"userId":"u","mobile":")") + c.in + "\"}"));
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->mobile, c.out) << c.in;
  }
  // A number is a wrong type and fails the record, unlike an unrecognised string, which reads as
  // absent.
  EXPECT_FALSE(read_account_profile(doc(R"({"userId":"u","mobile":13812345678})")));
  auto bare = read_account_profile(doc(R"({"userId":"u"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(write_account_profile(*bare).dump(), R"({"userId":"u","mobile":null,"nickname":null,"avatarUrl":null})");
  // The input keys are in reverse order to show that output order comes from the writer. The empty
  // nickname comes back as an empty string and not as null.
  auto full = read_account_profile(doc(R"({"avatarUrl":"https://a/b.png","nickname":"","mobile":"13812345678","userId":"u"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(write_account_profile(*full).dump(),
            R"({"userId":"u","mobile":"138****5678","nickname":"","avatarUrl":"https://a/b.png"})");
  EXPECT_EQ(write_optional_profile(std::nullopt).dump(), "null");
}

TEST(AccountRecords, SavedSessionNeedsAllThreeKeysAndNothingAfterIt) {
  SavedSession s{"rt", "1b4e28ba-2fa1-41d2-883f-0016d3cca427", false};
  std::string text = write_saved_session(s);
  EXPECT_EQ(text, R"({"refresh_token":"rt","request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","pending_logout":false})");
  EXPECT_EQ(read_saved_session(text), s);
  EXPECT_EQ(read_saved_session(" \n" + text + " \t"), s);

  // The undeclared key is skipped on reading, so writing the session again loses it.
  auto extra = read_saved_session(R"({"refresh_token":"a","request_id":"b","pending_logout":true,"old":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(write_saved_session(*extra), R"({"refresh_token":"a","request_id":"b","pending_logout":true})");

  // In turn: a missing key, camelCase names, a number for the switch, trailing text, a second
  // object, a repeated key, a leading byte order mark, and texts that are not an object or are
  // empty.
  for (const char* bad : {R"({"refresh_token":"a","request_id":"b"})",
                          R"({"refreshToken":"a","requestId":"b","pendingLogout":false})",
                          R"({"refresh_token":"a","request_id":"b","pending_logout":0})",
                          R"({"refresh_token":"a","request_id":"b","pending_logout":false}x)",
                          R"({"refresh_token":"a","request_id":"b","pending_logout":false}{})",
                          R"({"refresh_token":"a","refresh_token":"a","request_id":"b","pending_logout":false})",
                          "\xEF\xBB\xBF{\"refresh_token\":\"a\",\"request_id\":\"b\",\"pending_logout\":false}",
                          R"(["a","b",false])", "null", ""}) {
    EXPECT_FALSE(read_saved_session(bad)) << bad;
  }
}

TEST(AccountRecords, VoiceQuotaAndItsTwoWrittenOrders) {
  // The keys arrive in reverse declaration order, and the value "whenever" shows that resetsAt is
  // not parsed as a time.
  auto q = read_voice_quota(doc(
      R"({"reason":null,"available":true,"resetsAt":"whenever","remaining":7,"used":3,"limit":10,"claimed":false})"));
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->reason);
  EXPECT_EQ(q->resets_at, "whenever");
  EXPECT_EQ(write_voice_quota(*q).dump(),
            R"({"claimed":false,"limit":10,"used":3,"remaining":7,"resetsAt":"whenever","available":true,"reason":null})");
  EXPECT_EQ(write_voice_quota_sorted(*q).dump(),
            R"({"available":true,"claimed":false,"limit":10,"reason":null,"remaining":7,"resetsAt":"whenever","used":3})");
  EXPECT_EQ(write_voice_quota_update({"u1", *q}).dump(),
            R"({"userId":"u1","quota":{"claimed":false,"limit":10,"used":3,"remaining":7,"resetsAt":"whenever","available":true,"reason":null}})");
  EXPECT_EQ(voice_quota_event_payload("u1", std::nullopt).dump(), R"({"quota":null,"userId":"u1"})");
  // 22 characters reach through the first key of the nested object; finding available there means
  // the sorted order, since the other writer starts with claimed.
  EXPECT_EQ(voice_quota_event_payload("u1", *q).dump().substr(0, 22), R"({"quota":{"available":)");

  // Every row has a single defect in an otherwise readable quota; the last shows that an optional
  // member still has to be of the right type.
  for (const char* bad : {
           R"({"claimed":false,"limit":10,"used":3,"remaining":7,"available":true})",                     // no resetsAt
           R"({"claimed":false,"limit":null,"used":3,"remaining":7,"resetsAt":"x","available":true})",    // limit null
           R"({"claimed":0,"limit":10,"used":3,"remaining":7,"resetsAt":"x","available":true})",
           R"({"claimed":false,"limit":10,"used":-3,"remaining":7,"resetsAt":"x","available":true})",
           R"({"claimed":false,"limit":10,"used":3,"remaining":7,"resetsAt":"x","available":true,"reason":5})",
       }) {
    EXPECT_FALSE(read_voice_quota(doc(bad))) << bad;
  }
}

TEST(SignInRecords, StatusWordsAreStrictAndResultsWrittenAsTheFrontEndExpects) {
  EXPECT_TRUE(read_wechat_status(doc(R"({"status":"CONSUMED"})")));
  EXPECT_EQ(write_wechat_status(read_wechat_status(doc(R"({"status":"BIND_REQUIRED"})"))->status).dump(),
            R"("BIND_REQUIRED")");
  for (const char* bad : {R"({"status":"pending"})", R"({"status":"BIND REQUIRED"})", R"({"status":" PENDING"})",
                          R"({"status":3})", R"({"status":null})", R"({"status":{"PENDING":null}})", R"({})"}) {
    EXPECT_FALSE(read_wechat_status(doc(bad))) << bad;
  }
  // BIND_REQUIRED is accepted by read_wechat_status above but refused by these two readers, so the
  // status words differ by record.
  for (const char* word : {"PROCESSING", "FAILED", "BIND_REQUIRED"}) {
    std::string s = std::string(R"({"status":")") + word + R"(","expiresIn":5})";
    EXPECT_FALSE(read_community_status(doc(s))) << word;
    EXPECT_FALSE(read_details(doc(std::string(R"({"requestId":"r","target":"web","status":")") + word + "\"}"))) << word;
  }

  auto bare = read_community_status(doc(R"({"status":"PENDING","expiresIn":30})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(write_community_status(*bare).dump(), R"({"status":"PENDING","target":null,"expiresIn":30,"user":null})");
  auto with_user =
      read_community_status(doc(R"({"status":"AUTHORIZED","target":"desktop","expiresIn":30,"user":{"userId":"u","mobile":"13812345678"}})"));
  ASSERT_TRUE(with_user);
  EXPECT_EQ(write_community_status(*with_user).dump(),
            R"({"status":"AUTHORIZED","target":"desktop","expiresIn":30,"user":{"userId":"u","mobile":"138****5678","nickname":null,"avatarUrl":null}})");
  EXPECT_FALSE(read_community_status(doc(R"({"status":"PENDING"})")));
  // By the profile rules the short mobile would just be dropped; the missing userId is what fails
  // the nested user.
  EXPECT_FALSE(read_community_status(doc(R"({"status":"PENDING","expiresIn":3,"user":{"mobile":"1"}})")));
  EXPECT_FALSE(read_details(doc(R"({"requestId":"r","status":"PENDING"})")));

  EXPECT_EQ(write_availability(*read_availability(doc(R"({"enabled":true})"))).dump(), R"({"enabled":true})");
  // A null reason is left out on writing, whereas the community status above writes null for its
  // absent members.
  EXPECT_EQ(write_availability(*read_availability(doc(R"({"enabled":true,"reason":null})"))).dump(), R"({"enabled":true})");
  EXPECT_EQ(write_availability(*read_availability(doc(R"({"reason":"维护中","enabled":false})"))).dump(),
            R"({"enabled":false,"reason":"维护中"})");

  auto created = read_created(doc(R"({"sessionId":"s","pollToken":"p","authorizeUrl":"https://x","expiresIn":60})"));
  ASSERT_TRUE(created);
  // pollToken has to be present when read, as the next check shows, but does not appear in the
  // written view.
  EXPECT_EQ(write_wechat_session_view(*created).dump(), R"({"sessionId":"s","authorizeUrl":"https://x","expiresIn":60})");
  EXPECT_FALSE(read_created(doc(R"({"sessionId":"s","authorizeUrl":"https://x","expiresIn":60})")));
  EXPECT_FALSE(read_created(doc(R"({"sessionId":"s","pollToken":"p","authorizeUrl":"https://x","expiresIn":"60"})")));
  EXPECT_EQ(write_handle(*read_handle(doc(R"({"expiresIn":120,"requestId":"abc"})"))).dump(),
            R"({"requestId":"abc","expiresIn":120})");
}

}  // namespace
}  // namespace quillmoth::account
