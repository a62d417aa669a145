/*
 * Translates MCP server records between the stored JSON text, the loosely written entries in
 * agents' files or pasted snippets, and the entries written back to those files. Reading goes from
 * app to path to UTF-8 text, then to a TOML reader for Codex or a JSON reader for the other apps.
 * Writing reads the same file again, changes one entry in the parsed document, checks the
 * resulting text and passes all of it to safe_write_config. A failure at an earlier step therefore
 * leaves the file as it was. No state is kept between calls.
 */
#include "workbench/mcp/mcp_codecs.h"

#include <cerrno>

#include "base/util/atomic_file.h"
#include "base/util/json_error_text.h"
#include "base/util/regular_file_read.h"
#include "base/util/errno_text.h"
#include "base/util/utf8.h"
#include "workbench/agent_json.h"
#include "workbench/managed_apps.h"
#include "workbench/mcp/mcp_text.h"
#include "workbench/toml_edit.h"

namespace quillmoth::workbench::mcp {
namespace fs = std::filesystem;
using json = nlohmann::json;

// The ordered type keeps members in the order they are added here; plain json would sort them by
// name and so change the stored text. An empty list or map is left out, so it reads back as empty
// rather than as an error.
nlohmann::ordered_json mcp_server_spec_json(const McpServerSpec& spec) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (spec.command) out["command"] = *spec.command;
  if (!spec.args.empty()) out["args"] = spec.args;
  if (spec.url) out["url"] = *spec.url;
  auto map_json = [](const std::map<std::string, std::string>& m) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  if (!spec.env.empty()) out["env"] = map_json(spec.env);
  if (!spec.headers.empty()) out["headers"] = map_json(spec.headers);
  if (spec.cwd) out["cwd"] = *spec.cwd;
  return out;
}

std::string serialize_mcp_server_spec(const McpServerSpec& spec) { return mcp_server_spec_json(spec).dump(); }

Status check_mcp_launch(std::string_view transport, const McpServerSpec& spec) {
  if (transport == "stdio") {
    // An absent command and one of only white space are refused alike, since value_or turns the
    // first into an empty string.
    if (trim_unicode(spec.command.value_or("")).empty()) return fail("stdio 类型的 MCP 必须填写启动命令（command）。");
    return {};
  }
  if (transport != "http" && transport != "sse") return fail("MCP 传输类型仅支持 stdio、http 或 sse。");
  // Trimming works on a copy: a url with spaces around it is judged without them, but the spec
  // itself keeps them.
  std::string url = trim_unicode(spec.url.value_or(""));
  if (url.empty()) return fail("http / sse 类型的 MCP 必须填写端点 URL。");
  if (!is_web_url(url)) return fail("MCP 端点 URL 仅支持 http:// 或 https:// 地址。");
  return {};
}

namespace {

// A key's position here is the index that the callback in read_mcp_server_spec switches on, and
// kSpecRequired runs parallel to it. Reordering or adding a key means changing all three together.
constexpr std::string_view kSpecKeys[] = {"command", "args", "url", "env", "headers", "cwd"};
constexpr bool kSpecRequired[] = {false, false, false, false, false, false};

}  // namespace

ReadResult<McpServerSpec> read_mcp_server_spec(const RecordSource& source, const jsondoc::Value& value) {
  McpServerSpec spec;
  RecordShape shape{"struct McpServerSpec", kSpecKeys, kSpecRequired, false};
  auto status = read_record(source, value, shape, [&](std::size_t index, const jsondoc::Value& v) -> ReadStatus {
    switch (index) {
      // These are command, url and cwd. A JSON null is accepted and reads as an absent value,
      // unlike for args, env and headers.
      case 0: case 2: case 5: {
        auto s = read_optional_string(v);
        if (!s) return std::unexpected(s.error());
        (index == 0 ? spec.command : index == 2 ? spec.url : spec.cwd) = std::move(*s);
        return {};
      }
      case 1: {
        auto list = read_string_list(v);
        if (!list) return std::unexpected(list.error());
        spec.args = std::move(*list);
        return {};
      }
      // Only index 3 (env) and index 4 (headers) get this far. A key added to kSpecKeys without a
      // case of its own would land here and overwrite the headers.
      default: {
        auto map = read_string_map(v);
        if (!map) return std::unexpected(map.error());
        (index == 3 ? spec.env : spec.headers) = std::move(*map);
        return {};
      }
    }
  });
  if (!status) return std::unexpected(status.error());
  return spec;
}

Result<McpServerSpec> parse_mcp_server_spec(std::string_view text) {
  auto source = RecordSource::from_text(text);
  if (!source) return fail(source.error());
  return read_document<McpServerSpec>(*source, read_mcp_server_spec);
}

json string_map_to_json_object(const std::map<std::string, std::string>& map) {
  json out = json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

namespace {

// A trimmed string member; empty after trimming counts as absent.
std::optional<std::string> trimmed_member(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string t = trim_unicode(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

// Values that are not strings are dropped one by one, so {"A":"1","N":2} gives only A. Anything
// but an object gives an empty map.
std::map<std::string, std::string> string_members(const json& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

}  // namespace

// Collects the members under their aliases, then settles the transport, and last drops an entry
// with nothing to start or reach. A member of the wrong type counts as absent instead of failing,
// so one odd entry does not stop read_json_agent from listing the others.
std::optional<LiveMcpServer> mcp_spec_from_json(std::string_view name, const json& value) {
  if (!value.is_object()) return std::nullopt;
  McpServerSpec spec;
  if (auto it = value.find("command"); it != value.end()) spec.command = trimmed_member(*it);
  for (const char* key : {"url", "httpUrl", "serverUrl"}) {
    if (auto it = value.find(key); it != value.end()) {
      spec.url = trimmed_member(*it);  // the first present member decides, string or not
      break;
    }
  }
  if (auto it = value.find("cwd"); it != value.end()) spec.cwd = trimmed_member(*it);
  // Arguments and map values keep their surrounding spaces, unlike command, url and cwd, since
  // spaces can be part of an argument.
  if (auto it = value.find("args"); it != value.end() && it->is_array())
    for (const auto& item : *it)
      if (item.is_string()) spec.args.push_back(item.get<std::string>());
  if (auto it = value.find("env"); it != value.end()) spec.env = string_members(*it);
  // Presence decides, not type: a headers member that is a number still keeps httpHeaders from
  // being looked at.
  if (auto it = value.find("headers"); it != value.end()) spec.headers = string_members(*it);
  else if (auto h = value.find("httpHeaders"); h != value.end()) spec.headers = string_members(*h);

  std::string word;
  auto type = value.find("type");
  // The second name is tried only when type is missing. A type that is not a string, such as 7,
  // leaves word empty, and the transport is then worked out from the members.
  if (type == value.end()) type = value.find("transport");
  if (type != value.end() && type->is_string()) word = lower_unicode(type->get_ref<const std::string&>());
  std::string transport;
  // A known word wins even when the members do not fit it: {"type":"sse","command":"c"} stays sse,
  // though check_mcp_launch would refuse it for want of a url. Without a known word, a url and no
  // command means http, and everything else is stdio.
  if (word == "sse") transport = "sse";
  else if (word == "http" || word == "streamablehttp" || word == "streamable-http") transport = "http";
  else if (word == "stdio") transport = "stdio";
  else transport = (spec.url && !spec.command) ? "http" : "stdio";

  // Both members were trimmed above, so a command of only spaces counts as missing and ends here.
  if (!spec.command && !spec.url) return std::nullopt;
  return LiveMcpServer{std::string(name), std::move(transport), std::move(spec)};
}

namespace {

// The file's text; none when nothing is at the path. A file that exists but cannot be
// read, or holds bytes that are not UTF-8, is refused: writing over it from an empty
// document would lose what the agent keeps there.
Result<std::optional<std::string>> read_agent_file(const fs::path& path) {
  auto bytes = read_regular_file(path);
  // An empty optional inside a successful result means there is no file. The reader turns that
  // into an empty list, and the writers start from an empty document.
  if (!bytes && bytes.error().kind == FileReadFailure::missing) return std::optional<std::string>();
  if (!bytes) return fail(read_failure(bytes.error(), "无法读取 " + path.string() + "：", ErrnoWords::numbered));
  std::string text = std::move(*bytes);
  if (!utf8::is_valid(text)) return fail(path.string() + " 不是有效的 UTF-8 文本，已保持原样。");
  return std::optional<std::string>(std::move(text));
}

Error codex_parse_error(const Error& cause) { return cause.with_context("Codex config.toml 解析失败："); }
// Building a failure and taking its error out again lets callers pass the result to fail
// themselves, as they do with codex_parse_error.
Error not_json_error(const fs::path& path, const Error& cause) {
  return fail(cause, path.string() + " 不是有效 JSON：" + json_error_text(cause.text())).error();
}

// A table defined by a header or dotted keys; inline tables are left to the agent.
bool readable_table(TomlTableKind kind) { return kind == TomlTableKind::standard || kind == TomlTableKind::dotted; }

// The pointer may be null, which is what as_table() gives for a missing node or one of another
// type, so callers need no test of their own.
std::map<std::string, std::string> toml_string_values(const toml::table* table) {
  std::map<std::string, std::string> out;
  if (!table) return out;
  for (const auto& [k, v] : *table)
    if (auto s = v.value<std::string>(); s && v.is_string()) out[std::string(k.str())] = *s;
  return out;
}

// Uses two views of one document: sub_tables supplies the entry names and kinds in file order, and
// the parsed values supply the contents. Walking the parsed table alone would give the names
// sorted by key.
Result<std::vector<LiveMcpServer>> read_codex(const std::string& text) {
  auto doc = TomlDocument::parse(text);
  if (!doc) return fail(codex_parse_error(doc.error()));
  std::vector<LiveMcpServer> out;
  const std::vector<std::string> root = {"mcp_servers"};
  // A root that is missing, an inline table or a plain value means no servers here, not an error.
  // A root made of dotted keys is read, although write_codex adds entries only under a standard or
  // absent root.
  if (!readable_table(doc->table_kind(root))) return out;
  const toml::table* servers = doc->values()["mcp_servers"].as_table();
  for (const auto& sub : doc->sub_tables(root)) {
    // An entry such as inl = { command = "x" } is not listed, yet write_codex still finds it by
    // name and replaces or removes it.
    if (!readable_table(sub.kind)) continue;
    const toml::table* entry = servers ? (*servers)[sub.key].as_table() : nullptr;
    if (!entry) continue;
    McpServerSpec spec;
    // Strings are taken as they stand, without the trimming of the JSON side: command = "" remains
    // a present but empty command, which makes the entry stdio below.
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      const toml::node* n = entry->get(key);
      if (!n || !n->is_string()) return std::nullopt;
      return *n->value<std::string>();
    };
    spec.command = text_of("command");
    spec.url = text_of("url");
    spec.cwd = text_of("cwd");
    if (const toml::array* args = (*entry)["args"].as_array())
      for (const auto& item : *args)
        if (item.is_string()) spec.args.push_back(*item.value<std::string>());
    auto sub_kind = [&](const char* key) {
      std::vector<std::string> path = {"mcp_servers", sub.key, key};
      return doc->table_kind(path);
    };
    // The same rule holds one level down: env = { A = "1" } is an inline table, so the spec's env
    // stays empty while the entry itself is kept.
    if (readable_table(sub_kind("env"))) spec.env = toml_string_values((*entry)["env"].as_table());
    // When http_headers is present it decides alone. If it is inline, the headers stay empty and a
    // headers table beside it is not used.
    if (entry->contains("http_headers")) {
      if (readable_table(sub_kind("http_headers"))) spec.headers = toml_string_values((*entry)["http_headers"].as_table());
    } else if (readable_table(sub_kind("headers"))) {
      spec.headers = toml_string_values((*entry)["headers"].as_table());
    }
    // The table holds no word for the transport, so a server written as sse reads back as http. An
    // entry with neither command nor url is kept as stdio, where mcp_spec_from_json would drop it.
    std::string transport = (!spec.command && spec.url) ? "http" : "stdio";
    out.push_back(LiveMcpServer{sub.key, std::move(transport), std::move(spec)});
  }
  return out;
}

// Only text that does not parse is an error. A top level or mcpServers of the wrong type yields no
// servers, while write_json_agent refuses such a file.
Result<std::vector<LiveMcpServer>> read_json_agent(const fs::path& path, const std::string& text) {
  auto value = parse_agent_json(text);
  if (!value) return fail(not_json_error(path, value.error()));
  std::vector<LiveMcpServer> out;
  if (!value->is_object()) return out;
  auto servers = value->find("mcpServers");
  if (servers == value->end() || !servers->is_object()) return out;
  for (const auto& [name, entry] : servers->items())
    if (auto server = mcp_spec_from_json(name, entry)) out.push_back(std::move(*server));
  return out;
}

}  // namespace

Result<fs::path> agent_mcp_file(const AgentHome& home, std::string_view app) {
  if (app == "codex") return home.codex_home / "config.toml";
  return mcp_config_path(home.home, app);
}

Result<std::vector<LiveMcpServer>> read_app_mcp_servers(const AgentHome& home, std::string_view app) {
  auto path = agent_mcp_file(home, app);
  if (!path) return fail(path.error());
  auto text = read_agent_file(*path);
  if (!text) return fail(text.error());
  // The first star opens the Result and the second the optional, so this is the case of a missing
  // file.
  if (!*text) return std::vector<LiveMcpServer>();
  if (app == "codex") return read_codex(**text);
  return read_json_agent(*path, **text);
}

namespace {

// Writes only the members that fit the transport: a spec holding both command and url loses the
// url when saved as stdio, and the command when saved as http or sse. The last two give the same
// table.
TomlItem codex_entry(std::string_view transport, const McpServerSpec& spec) {
  std::vector<TomlEntry> members;
  auto string_table = [](const std::map<std::string, std::string>& m) {
    std::vector<TomlEntry> rows;
    for (const auto& [k, v] : m) rows.push_back({k, TomlItem::text(v)});
    return TomlItem::table(std::move(rows));
  };
  if (transport == "stdio") {
    if (spec.command) members.push_back({"command", TomlItem::text(*spec.command)});
    if (!spec.args.empty()) members.push_back({"args", TomlItem::text_array(spec.args)});
    if (spec.cwd) members.push_back({"cwd", TomlItem::text(*spec.cwd)});
    // The nested table is added after the plain values, because in TOML a key that follows a
    // sub-table's header belongs to that sub-table.
    if (!spec.env.empty()) members.push_back({"env", string_table(spec.env)});
  } else {
    if (spec.url) members.push_back({"url", TomlItem::text(*spec.url)});
    if (!spec.headers.empty()) members.push_back({"http_headers", string_table(spec.headers)});
  }
  return TomlItem::table(std::move(members));
}

// Each app gets its own form. A stdio entry carries a type only for claude-code, and a remote one
// carries type and url except for gemini-cli over http.
json json_entry(std::string_view app, std::string_view transport, const McpServerSpec& spec) {
  json entry = json::object();
  if (transport == "stdio") {
    if (app == "claude-code") entry["type"] = "stdio";
    if (spec.command) entry["command"] = *spec.command;
    if (!spec.args.empty()) entry["args"] = spec.args;
    if (spec.cwd) entry["cwd"] = *spec.cwd;
    if (!spec.env.empty()) entry["env"] = string_map_to_json_object(spec.env);
  } else {
    // The httpUrl form has no type. It still reads back as http, because mcp_spec_from_json takes
    // httpUrl as the url and infers http when there is no command.
    if (app == "gemini-cli" && transport == "http") {
      if (spec.url) entry["httpUrl"] = *spec.url;
    } else {
      entry["type"] = std::string(transport);
      if (spec.url) entry["url"] = *spec.url;
    }
    if (!spec.headers.empty()) entry["headers"] = string_map_to_json_object(spec.headers);
  }
  return entry;
}

Status write_codex(sqlite::Db& db, const fs::path& path, const fs::path& backups_root, std::string_view name,
                   std::string_view transport, const std::optional<McpServerSpec>& spec,
                   const SafeWriteOptions& options) {
  auto text = read_agent_file(path);
  if (!text) return fail(text.error());
  auto doc = TomlDocument::parse(text->value_or(""));
  if (!doc) return fail(codex_parse_error(doc.error()));
  const std::vector<std::string> root = {"mcp_servers"};
  const std::vector<std::string> entry = {"mcp_servers", std::string(name)};
  // Both kinds are taken before any edit, so the branches below go by the file as the user left it
  // and not by a half-changed document.
  const TomlTableKind root_kind = doc->table_kind(root);
  const TomlTableKind entry_kind = doc->table_kind(entry);
  // An entry the user wrote as a value, an inline table or dotted keys is still the
  // server's entry: it is replaced or removed whole like a table of its own.
  const bool keyed_entry = entry_kind == TomlTableKind::inline_table || entry_kind == TomlTableKind::dotted ||
                           entry_kind == TomlTableKind::not_a_table;
  constexpr const char* kNotTable = "Codex config.toml 中的 mcp_servers 不是标准表（[mcp_servers]），无法同步 MCP 服务器；请先手动改为标准表。";
  if (spec) {
    if (root_kind == TomlTableKind::absent) {
      if (auto s = doc->ensure_table(root); !s) return fail(codex_parse_error(s.error()));
    } else if (root_kind != TomlTableKind::standard) {
      return fail(kNotTable);
    }
    // The old form has to go before put_table adds a table under the same name, since TOML does
    // not let one name be defined twice.
    if (keyed_entry) {
      if (auto s = doc->remove_key(entry); !s) return fail(codex_parse_error(s.error()));
    }
    if (auto s = doc->put_table(entry, codex_entry(transport, *spec)); !s) {
      return fail(s.error().with_context("Codex config.toml 中的 MCP 条目「" + std::string(name) + "」不是标准表，无法替换："));
    }
  } else if (root_kind == TomlTableKind::standard) {
    // An absent entry also takes the remove_table way. Under a root of any other kind this branch
    // is not entered, and the text goes on to the check and the write unedited.
    if (auto s = keyed_entry ? doc->remove_key(entry) : doc->remove_table(entry); !s) {
      return fail(s.error().with_context("Codex config.toml 中的 MCP 条目「" + std::string(name) + "」不是标准表，无法移除："));
    }
  }
  const std::string& out = doc->text();
  if (auto checked = check_toml_before_write(out); !checked) return fail(checked.error());
  std::string reason = spec ? "同步 Codex MCP「" + std::string(name) + "」" : "从 Codex 移除 MCP「" + std::string(name) + "」";
  auto written = safe_write_config(&db, "codex", "mcp", path, out, reason, backups_root, options);
  if (!written) return fail(written.error());
  return {};
}

Status write_json_agent(sqlite::Db& db, const fs::path& path, const fs::path& backups_root, std::string_view app,
                        std::string_view name, std::string_view transport, const std::optional<McpServerSpec>& spec,
                        const SafeWriteOptions& options) {
  auto text = read_agent_file(path);
  if (!text) return fail(text.error());
  auto parsed = parse_agent_json(text->value_or("{}"));
  if (!parsed) return fail(not_json_error(path, parsed.error()));
  // A full copy is needed because value refers to the parsed document itself, and
  // guard_hooks_unchanged has to compare the state before the edit with the one after it.
  const json before = *parsed;
  json& value = *parsed;
  if (!value.is_object()) return fail(path.string() + " 顶层必须是 JSON 对象。");
  // The object test above must come first, since operator[] with a key throws on an array. The
  // member is added for a removal too, so removing from a missing file creates one with an empty
  // mcpServers.
  if (!value.contains("mcpServers")) value["mcpServers"] = json::object();
  json& servers = value["mcpServers"];
  if (!servers.is_object()) return fail(path.string() + " 中的 mcpServers 必须是对象。");
  // The entry is replaced whole, not merged: a member the spec has no place for, such as "extra":
  // true, is lost. Keys match exactly, and erasing an absent one does nothing.
  if (spec) servers[std::string(name)] = json_entry(app, transport, *spec);
  else servers.erase(std::string(name));
  if (auto guard = guard_hooks_unchanged(before, value); !guard) return fail(guard.error());
  std::string out = dump_agent_json(value) + "\n";
  if (auto checked = check_json_before_write(out); !checked) return fail(checked.error());
  std::string reason = spec ? "同步 " + std::string(app) + " MCP「" + std::string(name) + "」"
                            : "从 " + std::string(app) + " 移除 MCP「" + std::string(name) + "」";
  auto written = safe_write_config(&db, app, "mcp", path, out, reason, backups_root, options);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

Status write_app_mcp_server(sqlite::Db& db, const AgentHome& home, const fs::path& backups_root, std::string_view app,
                            std::string_view name, std::string_view transport, const std::optional<McpServerSpec>& spec,
                            const SafeWriteOptions& options) {
  auto path = agent_mcp_file(home, app);
  if (!path) return fail(path.error());
  // A removal skips this check, and neither writer uses the transport without a spec, so any text
  // may be passed for it then.
  if (spec) {
    if (auto ok = check_mcp_launch(transport, *spec); !ok) return fail(ok.error().with_context("MCP 服务器「" + std::string(name) + "」未写入："));
  }
  if (app == "codex") return write_codex(db, *path, backups_root, name, transport, spec, options);
  return write_json_agent(db, *path, backups_root, app, name, transport, spec, options);
}

}  // namespace quillmoth::workbench::mcp
