/*
 * Checks the deep-link path from scheme filtering to logging. The facility and link_origin are
 * first tested alone; the last test then joins facility, application handle and registration,
 * sends one start link and one second-launch link through them, and inspects captured log records
 * to show that both arrive and that neither leaks its query.
 */
#include "app/deep_links.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/app_run.h"
#include "app/deep_link_handler.h"
#include "test_services.h"
#include "base/task_pool.h"
#include "base/util/log.h"
#include "seams/app_handle.h"

namespace quillmoth {
namespace {

// Collects the records of one test and puts the previous sink back.
struct LogRecorder {
  std::mutex mutex;
  std::vector<log::Record> records;
  log::Sink previous;
  LogRecorder() {
    // The sink captures this, so the recorder must stay where it is until its destructor restores
    // the previous sink; the lock lets other threads log meanwhile.
    previous = log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex);
      records.push_back(r);
    });
  }
  ~LogRecorder() { log::set_sink(previous); }
  std::vector<std::string> lines(std::string_view message) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.message != message) continue;
      std::string line;
      // Each field ends in a space, the last one too, so expected strings carry a trailing space.
      for (const auto& f : r.fields) line += f.key + "=" + f.value + " ";
      out.push_back(line);
    }
    return out;
  }
};

TEST(DeepLinks, TheDescriptionsSchemeFiltersStartAndLaterLinks) {
  auto d = app_config::generate_app_context({});
  ASSERT_TRUE(d);
  EXPECT_EQ(deep_link_schemes(*d), std::vector<std::string>{"quillmoth"});
  DeepLinkFacility links(deep_link_schemes(*d), {"--settings", "QuillMoth://authorize?requestId=x", "https://a/"});
  // The scheme matches whatever its case, the link keeps its spelling, and the https argument is
  // dropped.
  EXPECT_EQ(links.current(), std::vector<std::string>{"QuillMoth://authorize?requestId=x"});
  std::vector<std::vector<std::string>> heard;
  links.listen([&](const std::vector<std::string>& urls) { heard.push_back(urls); });
  // No link here, so the listener is not called and heard ends with one batch, from the next call.
  links.handle_arguments({"--settings"});
  links.handle_arguments({"quillmoth://a", "x", "quillmoth:b"});
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"quillmoth://a", "quillmoth:b"}}));
}

// Without "//" only the scheme is filled, and without a colon neither part is.
TEST(DeepLinks, OriginKeepsOnlySchemeAndHost) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  } cases[] = {{"quillmoth://authorize?requestId=abc&launch=secret", "quillmoth", "authorize"},
               {"QUILLMOTH://User:pw@Authorize:99/p#f", "quillmoth", "authorize"},
               {"quillmoth:authorize?x=1", "quillmoth", ""},
               {"no-scheme-here", "", ""}};
  for (const auto& c : cases) {
    LinkOrigin o = link_origin(c.url);
    EXPECT_EQ(o.scheme, c.scheme) << c.url;
    EXPECT_EQ(o.host, c.host) << c.url;
  }
}

TEST(DeepLinks, StartAndHandedOverLinksReachTheHandlerWithoutTheirQuery) {
  LogRecorder recorder;
  testing::TestServices services;
  AppHandle app(services.services, {"quillmoth_ai"});
  EXPECT_FALSE(register_deep_link_handler(app));  // no facility, no handler

  auto links = std::make_shared<DeepLinkFacility>(std::vector<std::string>{"quillmoth"},
                                                  std::vector<std::string>{"quillmoth://start?requestId=s3cret"});
  // A failed scheme registration must yield only the warning: registering the handler still
  // succeeds below.
  links->set_registration(fail("read-only applications folder"));
  app.states().deep_links.put(links);
  app.surfaces().deliver_deep_links = [links](const std::vector<std::string>& a) { links->handle_arguments(a); };
  ASSERT_TRUE(register_deep_link_handler(app));
  on_second_instance(app, {"quillmoth://authorize?requestId=abcdefghijklmnop&launch=t0ken"});

  EXPECT_EQ(recorder.lines("deep link received"),
            (std::vector<std::string>{"scheme=quillmoth host=start ", "scheme=quillmoth host=authorize "}));
  EXPECT_EQ(recorder.lines("deep link scheme registration failed"),
            std::vector<std::string>{"error=read-only applications folder "});
  // Records are read directly here, so the lock is taken by hand; calling lines() while it is held
  // would deadlock.
  std::lock_guard lock(recorder.mutex);
  for (const auto& r : recorder.records)
    for (const auto& f : r.fields)
      for (const char* secret : {"s3cret", "t0ken", "abcdefghijklmnop"}) EXPECT_EQ(f.value.find(secret), std::string::npos);
}

}  // namespace
}  // namespace quillmoth
