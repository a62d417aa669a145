// The MCP server record (what starts or reaches one server), its stored JSON form, and
// the readers and writers of the MCP entries in the four agents' configuration files.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"
#include "store/sqlite.h"
#include "workbench/agent_home.h"
#include "workbench/record_reader.h"
#include "workbench/safe_fs.h"

namespace quillmoth::workbench::mcp {

// The agent apps whose MCP configuration the workbench manages, in the order every
// per-app pass follows.
inline constexpr std::array<std::string_view, 4> kMcpApps = {"codex", "claude-code", "gemini-cli", "cursor"};

struct McpServerSpec {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;
  std::optional<std::string> cwd;
  bool operator==(const McpServerSpec&) const = default;
};

// One server as found in an agent's file or in pasted JSON; `transport` is "stdio",
// "http" or "sse".
struct LiveMcpServer {
  std::string name;
  std::string transport;
  McpServerSpec spec;
};

// Whether `spec` is something an agent can be given for `transport`: "stdio" needs a
// command ("stdio 类型的 MCP 必须填写启动命令（command）。"), "http" and "sse" a url
// ("http / sse 类型的 MCP 必须填写端点 URL。") that is_web_url accepts ("MCP 端点 URL 仅支持
// http:// 或 https:// 地址。"); any other transport is refused ("MCP 传输类型仅支持 stdio、
// http 或 sse。"). Surrounding white space is left to the caller to trim.
Status check_mcp_launch(std::string_view transport, const McpServerSpec& spec);

// The spec as a JSON object: command, args, url, env, headers, cwd in that order, each
// only when present or not empty.
nlohmann::ordered_json mcp_server_spec_json(const McpServerSpec& spec);
// That object compact ("{}" for an empty spec): the "spec_json" column's text.
std::string serialize_mcp_server_spec(const McpServerSpec& spec);

// Reads a spec strictly: every member optional; command/url/cwd a string or null;
// args an array of strings; env/headers objects of strings; other members ignored.
// Messages name "struct McpServerSpec".
ReadResult<McpServerSpec> read_mcp_server_spec(const RecordSource& source, const jsondoc::Value& value);
// The same from text holding exactly one JSON value (a repeated member is refused).
Result<McpServerSpec> parse_mcp_server_spec(std::string_view text);

// Reads one server object of an agent's file or a pasted snippet leniently (aliases,
// trimming, transport from "type"/"transport"); none when `value` is not an object or
// has neither a command nor a url.
std::optional<LiveMcpServer> mcp_spec_from_json(std::string_view name, const nlohmann::json& value);

// The app's MCP configuration file: Codex's config.toml in its own folder, the others
// where mcp_config_path puts them; "工具 {} 暂不支持 MCP 配置同步。" for any other app.
Result<std::filesystem::path> agent_mcp_file(const AgentHome& home, std::string_view app);

// The servers in `app`'s file under `home`: Codex in file order, the JSON agents in
// byte order of their names; empty when the file is missing. Fails for an unsupported
// app, a file that cannot be read or is not UTF-8, or one that does not parse.
Result<std::vector<LiveMcpServer>> read_app_mcp_servers(const AgentHome& home, std::string_view app);

// With a spec, creates or replaces the entry `name` (exact key) in `app`'s file; without
// one, removes it. A spec that check_mcp_launch refuses is not written (its text is the
// answer). Writes through safe_write_config (scope "mcp") and leaves the file untouched
// on any failure before that.
Status write_app_mcp_server(sqlite::Db& db, const AgentHome& home,
                            const std::filesystem::path& backups_root, std::string_view app, std::string_view name,
                            std::string_view transport, const std::optional<McpServerSpec>& spec,
                            const SafeWriteOptions& options = {});

// A JSON object with one string member per entry, keys ascending.
nlohmann::json string_map_to_json_object(const std::map<std::string, std::string>& map);

}  // namespace quillmoth::workbench::mcp
