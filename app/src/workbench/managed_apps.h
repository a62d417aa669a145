// The six agent apps the workbench manages: their ids, what each supports, where their
// files are, and whether the app is installed (`ToolCapability`); plus the resolvers of
// an app's MCP configuration file and prompt file.
#pragma once

#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"

namespace quillmoth::workbench {

struct ToolCapability {
  std::string_view id;
  std::string_view name;
  std::optional<std::string_view> adapter_source;
  bool provider = false;
  bool mcp = false;
  bool prompts = false;
  bool skills = false;
  std::optional<std::string_view> provider_config_path;
  std::optional<std::string_view> provider_hint;
  std::optional<std::string_view> mcp_config_path;
  std::optional<std::string_view> prompt_config_path;
  std::optional<std::string_view> skills_dir_path;
  bool detected = false;
};

// The three apps that take model providers, in list order.
inline constexpr std::array<std::string_view, 3> kProviderApps = {"codex", "claude-code", "gemini-cli"};

// True for exactly "codex", "claude-code" or "gemini-cli".
bool is_provider_app(std::string_view app);

// True when `home` is given and home joined with every segment exists (links followed).
// Without a home folder it answers false without touching the disk. Never fails.
bool home_paths_exist(const std::optional<std::filesystem::path>& home,
                      std::initializer_list<std::string_view> segments);

// The six records in list order, `detected` looked up under `home`. Cannot fail.
std::vector<ToolCapability> list_tool_capabilities(const std::optional<std::filesystem::path>& home);

// The JSON object of one record: thirteen keys in order, absent texts as null.
nlohmann::ordered_json tool_capability_json(const ToolCapability& capability);

// The app's MCP configuration file under `home`, or "工具 {} 暂不支持 MCP 配置同步。".
// Compares the id exactly and only builds the path.
Result<std::filesystem::path> mcp_config_path(const std::filesystem::path& home, std::string_view app);

// The app's prompt file under `home`, or "工具 {} 暂不支持提示词文件同步。".
Result<std::filesystem::path> prompt_file_path(const std::filesystem::path& home, std::string_view app);

}  // namespace quillmoth::workbench
