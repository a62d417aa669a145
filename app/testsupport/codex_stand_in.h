// A stand-in of the Responses API on 127.0.0.1 for the tests that run the real Codex CLI,
// and the command line of one offline `codex exec` session against it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace quillmoth::testing {

// One server-sent event of the Responses API stream.
inline std::string responses_event(const nlohmann::json& event) {
  return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

// One turn: the assistant's message `text`, then the completion Codex waits for.
inline std::string responses_reply_stream(const std::string& text) {
  nlohmann::json usage = {{"input_tokens", 1},  {"input_tokens_details", nullptr}, {"output_tokens", 1},
                          {"output_tokens_details", nullptr}, {"total_tokens", 2}};
  return responses_event({{"type", "response.created"}, {"response", {{"id", "resp-1"}}}}) +
         responses_event({{"type", "response.output_item.done"},
                          {"item",
                           {{"type", "message"},
                            {"role", "assistant"},
                            {"id", "msg-1"},
                            {"content", {{{"type", "output_text"}, {"text", text}}}}}}}) +
         responses_event({{"type", "response.completed"}, {"response", {{"id", "resp-1"}, {"usage", usage}}}});
}

// Answers every POST /v1/responses with one assistant message "DONE" and the completion
// Codex waits for.
class CodexStandIn {
 public:
  CodexStandIn() {
    server_.Post("/v1/responses", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(responses_reply_stream("DONE"), "text/event-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CodexStandIn() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  CodexStandIn(const CodexStandIn&) = delete;
  CodexStandIn& operator=(const CodexStandIn&) = delete;

  int port() const { return port_; }

  // A config.toml that sends Codex to this stand-in with a made-up token.
  std::string config_toml() const {
    return "model = \"stand-in-model\"\nmodel_provider = \"standin\"\n\n[model_providers.standin]\n"
           "name = \"Stand-in\"\nbase_url = \"http://127.0.0.1:" +
           std::to_string(port_) +
           "/v1\"\nwire_api = \"responses\"\nrequires_openai_auth = false\n"
           "experimental_bearer_token = \"sk-stand-in\"\n";
  }

  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread serving_;
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One `codex exec` session in `work`, with HOME and CODEX_HOME given, its output to `out`.
// The hooks in such a home are the test's own; Codex asks once for their review, which a
// test cannot give, so the run takes them as reviewed.
inline std::string codex_exec_command(const std::filesystem::path& codex, const std::filesystem::path& work,
                                      const std::filesystem::path& home, const std::filesystem::path& codex_home,
                                      const std::filesystem::path& out) {
  return "cd " + shell_quote(work.string()) + " && timeout 90 env -u OPENAI_API_KEY -u CODEX_API_KEY HOME=" +
         shell_quote(home.string()) + " CODEX_HOME=" + shell_quote(codex_home.string()) + " RUST_LOG=error " +
         shell_quote(codex.string()) +
         " exec --skip-git-repo-check --sandbox read-only --dangerously-bypass-hook-trust 'Reply with one word.' > " +
         shell_quote(out.string()) + " 2>&1 < /dev/null";
}

}  // namespace quillmoth::testing
