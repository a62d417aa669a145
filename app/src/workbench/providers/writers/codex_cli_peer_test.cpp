// The real Codex CLI, run offline against a stand-in of the Responses API on 127.0.0.1,
// with the provider that the Codex writer made live in a temporary CODEX_HOME: proves the
// file we write is one Codex reads and obeys (endpoint, token, model).
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_env.h"
#include "codex_stand_in.h"
#include "codex_peer.h"
#include "workbench/providers/writers/codex_writer.h"
#include "workbench_test_fixture.h"
#include "requirements.h"

namespace quillmoth::workbench::providers {
namespace {

namespace fs = std::filesystem;

struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> requests;  // method + path, and the token
  std::vector<nlohmann::json> bodies;
};

TEST(CodexCliPeer, CodexTalksToTheProviderOurWriterMadeLive) {
  const fs::path codex = quillmoth::testing::codex_peer_program();
  QM_SKIP_UNLESS_AVAILABLE(codex_cli, !codex.empty() && fs::exists(codex), codex.string());
  testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();

  Seen seen;
  httplib::Server server;
  server.Post("/v1/responses", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen.mutex);
    seen.requests.emplace_back("POST " + req.path, req.get_header_value("Authorization"));
    seen.bodies.push_back(nlohmann::json::parse(req.body, nullptr, false));
    res.set_content(quillmoth::testing::responses_reply_stream("STAND-IN-REPLY-42"), "text/event-stream");
  });
  server.set_error_handler([&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(seen.mutex);
    seen.requests.emplace_back(req.method + " " + req.path, req.get_header_value("Authorization"));
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  const fs::path codex_home = quillmoth::testing::test_root() / "codex-home";
  fs::create_directories(codex_home);
  CodexWriter writer([&] { return std::optional<std::string>(codex_home.string()); });
  ProviderRecord p;
  p.id = "5f0c7a1e-0000-4000-8000-000000000001";
  p.app = "codex";
  p.kind = "custom";
  p.name = "Stand-in";
  p.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  p.api_key = "sk-stand-in-token";
  p.model = "stand-in-model";
  p.protocol = "responses";
  p.auth_mode = "bearer_token";
  auto hash = writer.write(db, p, dirs.home, dirs.backups);
  ASSERT_TRUE(hash.has_value()) << hash.error();

  const fs::path work = quillmoth::testing::test_root() / "work";
  fs::create_directories(work);
  const fs::path out = quillmoth::testing::test_root() / "codex-out.txt";
  const std::string command = quillmoth::testing::codex_exec_command(codex, work, dirs.home, codex_home, out);
  const int status = std::system(command.c_str());
  server.stop();
  serving.join();
  const std::string output = quillmoth::testing::read_file(out);

  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("STAND-IN-REPLY-42"), std::string::npos) << output;
  std::lock_guard lock(seen.mutex);
  ASSERT_FALSE(seen.bodies.empty()) << output;
  EXPECT_EQ(seen.requests.front(), (std::pair<std::string, std::string>{"POST /v1/responses", "Bearer sk-stand-in-token"}));
  EXPECT_EQ(seen.bodies.front().value("model", ""), "stand-in-model");
}

}  // namespace
}  // namespace quillmoth::workbench::providers
