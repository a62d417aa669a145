// The saved session's store: targets per origin, the size and text checks, and the
// sentences of a store that refuses or breaks down.
#include "account/saved_session.h"

#include "account_test_fixture.h"

namespace quillmoth::account {
namespace {

using testing::AccountFixture;
using namespace std::chrono_literals;

class SavedSessionStore : public AccountFixture {};

TEST_F(SavedSessionStore, OneSecretPerOrigin) {
  EXPECT_EQ(session_key(*url::parse("https://Api.Example.com:8443/")), "https://api.example.com:8443");
  EXPECT_EQ(session_key(*url::parse("https://api.example.com:443/")), "https://api.example.com");

  auto loaded = load_saved_session(*state);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_TRUE(delete_saved_session(*state));  // nothing stored is fine

  SavedSession s{"rt", "id", false};
  ASSERT_TRUE(store_saved_session(*state, s));
  auto items = credentials->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.begin()->first, "ai.quillmoth.app.account-session/" + service.root());
  EXPECT_EQ(items.begin()->second, write_saved_session(s));
  EXPECT_EQ(*load_saved_session(*state), s);

  // The session of another root is neither seen nor touched.
  folders.vars[std::string(kFrontUrlVariable)] = "https://other.example.com";
  auto other = make_state();
  EXPECT_FALSE(*load_saved_session(*other));
  EXPECT_TRUE(delete_saved_session(*other));
  EXPECT_EQ(credentials->items().size(), 1u);
}

TEST_F(SavedSessionStore, SizeAndTextAreChecked) {
  // A saved session whose text is exactly 2560 bytes is kept; one byte more is refused
  // before the store is asked.
  const std::size_t overhead = write_saved_session({"", "id", false}).size();
  SavedSession fits{std::string(2560 - overhead, 'r'), "id", false};
  ASSERT_EQ(write_saved_session(fits).size(), 2560u);
  ASSERT_TRUE(store_saved_session(*state, fits));
  EXPECT_EQ(*load_saved_session(*state), fits);
  SavedSession too_long{std::string(2561 - overhead, 'r'), "id", false};
  int saves = credentials->saves.load();
  EXPECT_EQ(store_saved_session(*state, too_long).error(), "系统保存的登录凭据格式无效，请重新登录");
  EXPECT_EQ(credentials->saves.load(), saves);
  EXPECT_EQ(*load_saved_session(*state), fits);  // the previous one stays

  struct Case {
    std::string stored;
    std::string sentence;
  };
  const Case cases[] = {
      {std::string(2561, ' '), "系统保存的登录凭据格式无效，请重新登录"},
      {"", "系统保存的登录凭据格式无效，请重新登录"},
      {"{\"refresh_token\":\"\xC0\x80\"}", "系统保存的登录凭据格式无效，请重新登录"},
      {"not json", "系统保存的登录信息无法读取"},
      {R"({"refresh_token":"a","request_id":"b","pending_logout":"no"})", "系统保存的登录信息无法读取"},
  };
  for (const auto& c : cases) {
    credentials->put(target(), c.stored);
    auto loaded = load_saved_session(*state);
    EXPECT_EQ(loaded.error(), c.sentence) << c.stored.substr(0, 40);
    // Told apart by its kind: such a credential is removed, a broken store's never.
    EXPECT_TRUE(is_unreadable_credential(loaded.error())) << c.stored.substr(0, 40);
  }
}

TEST_F(SavedSessionStore, RefusalsAndBreakdowns) {
  credentials->fail_save = "org.freedesktop.DBus.Error.ServiceUnknown";
  EXPECT_EQ(store_saved_session(*state, {"a", "b", false}).error(),
            "无法访问系统密钥环（org.freedesktop.DBus.Error.ServiceUnknown）");
  credentials->fail_save.reset();
  credentials->fail_remove = "locked";
  EXPECT_EQ(delete_saved_session(*state).error(), "无法访问系统密钥环（locked）");
  credentials->fail_remove.reset();
  credentials->throws = true;
  EXPECT_EQ(load_saved_session(*state).error(), "无法访问系统凭据存储");
  EXPECT_FALSE(is_unreadable_credential(load_saved_session(*state).error()));
  EXPECT_EQ(store_saved_session(*state, {"a", "b", false}).error(), "无法访问系统凭据存储");
  EXPECT_EQ(delete_saved_session(*state).error(), "无法访问系统凭据存储");
}

}  // namespace
}  // namespace quillmoth::account
