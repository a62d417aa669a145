/*
 * Works out whether Codex will run our hook entries by rebuilding the key and hash Codex files for
 * each and comparing them with its own record. A caller reads that record with
 * read_codex_hook_states and passes it, with the parsed hooks document, to codex_hook_trust, which
 * looks up every entry of ours by its place and then compares hashes. No state is shared between
 * calls. Keys and hashes must match Codex's byte for byte: a wrong key reads as untrusted and a
 * wrong hash as modified, even when the user did trust the entry.
 */
#include "adapters/codex_hook_trust.h"

#include <cctype>
#include <system_error>

#include <toml++/toml.h>

#include "adapters/hook_catalogue.h"
#include "base/util/regular_file_read.h"
#include "base/util/sha256.h"

namespace quillmoth::adapters {
namespace fs = std::filesystem;

std::string_view codex_hook_trust_text(CodexHookTrust trust) {
  switch (trust) {
    case CodexHookTrust::trusted: return "trusted";
    case CodexHookTrust::untrusted: return "untrusted";
    case CodexHookTrust::modified: return "modified";
    case CodexHookTrust::disabled: return "disabled";
  }
  // Reached only by a value outside the enum, which is reported as not trusted.
  return "untrusted";
}

std::string codex_event_name(std::string_view hook_name) {
  std::string out;
  for (std::size_t i = 0; i < hook_name.size(); ++i) {
    // std::isupper is undefined for negative values, which a plain char can hold for bytes above
    // 127.
    const auto c = static_cast<unsigned char>(hook_name[i]);
    if (std::isupper(c)) {
      // No underscore before the first letter. Every later capital gets one, so a run of capitals
      // is split too: "ABc" gives "a_bc".
      if (i > 0) out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(c)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string codex_hook_hash(std::string_view hook_name, const SortedJson& group, const SortedJson& handler) {
  SortedJson normal = SortedJson::object();
  // Only these fields are copied, so anything else in the handler leaves the hash unchanged. A
  // null counts as absent, and an absent timeout stays absent instead of getting a default.
  for (const char* key : {"type", "command", "timeout", "statusMessage"}) {
    auto it = handler.find(key);
    if (it != handler.end() && !it->is_null()) normal[key] = *it;
  }
  auto async = handler.find("async");
  // Written even when the handler has no "async" or one that is not a boolean; both hash the same
  // as an explicit false.
  normal["async"] = async != handler.end() && async->is_boolean() && async->get<bool>();
  // The handler is hashed alone in a one-element array, so changing its neighbours in the group
  // does not alter its hash.
  SortedJson identity = {{"event_name", codex_event_name(hook_name)}, {"hooks", SortedJson::array({normal})}};
  if (group.is_object()) {
    auto matcher = group.find("matcher");
    if (matcher != group.end() && matcher->is_string()) identity["matcher"] = *matcher;
  }
  // Indent -1 gives JSON without whitespace. Invalid UTF-8 in a command is replaced; the default
  // handler would throw.
  return "sha256:" + sha256_hex(identity.dump(-1, ' ', false, SortedJson::error_handler_t::replace));
}

// Both indexes are positions counted from 0. A group inserted ahead of ours shifts our entry to a
// new key, and the state filed under the old one no longer applies to it.
std::string codex_hook_key(const fs::path& hooks_file, std::string_view hook_name, std::size_t group_index,
                           std::size_t handler_index) {
  return path_display_text(hooks_file) + ":" + codex_event_name(hook_name) + ":" + std::to_string(group_index) + ":" +
         std::to_string(handler_index);
}

Result<std::map<std::string, CodexHookState>> read_codex_hook_states(const fs::path& config_toml) {
  std::map<std::string, CodexHookState> states;
  auto text = read_regular_file(config_toml);
  // Only a missing file has no states; anything else standing there (a named pipe, a
  // device, a folder) is said, not read as empty: Codex would not read it either.
  if (!text && text.error().kind == FileReadFailure::missing) return states;
  if (!text) return fail(read_failure(text.error(), "Codex 配置 config.toml 无法读取："));
  toml::table parsed;
  try {
    parsed = toml::parse(*text, config_toml.string());
  } catch (const toml::parse_error& e) {
    return fail("Codex 配置 config.toml 无法解析：" + std::string(e.description()));
  }
  // A missing "hooks" or "state", or one that is not a table, gives null here and so reads as no
  // states, not as an error.
  const toml::table* table = parsed["hooks"]["state"].as_table();
  if (!table) return states;
  for (const auto& [key, value] : *table) {
    const toml::table* entry = value.as_table();
    if (!entry) continue;
    CodexHookState state;
    // A table without a hash is kept with an empty one, so a lone "enabled = false" still reaches
    // codex_hook_trust.
    state.trusted_hash = (*entry)["trusted_hash"].value<std::string>().value_or("");
    state.enabled = (*entry)["enabled"].value<bool>().value_or(true);
    states.emplace(std::string(key.str()), std::move(state));
  }
  return states;
}

CodexHookTrust codex_hook_trust(const fs::path& hooks_file, const SortedJson& hooks_doc,
                                const std::map<std::string, CodexHookState>& states) {
  bool any = false;
  bool untrusted = false;
  bool modified = false;
  auto hooks = hooks_doc.is_object() ? hooks_doc.find("hooks") : hooks_doc.end();
  if (hooks_doc.is_object() && hooks != hooks_doc.end() && hooks->is_object()) {
    for (const auto& [hook_name, list] : hooks->items()) {
      if (!list.is_array()) continue;
      for (std::size_t g = 0; g < list.size(); ++g) {
        const SortedJson& group = list[g];
        auto handlers = group.is_object() ? group.find("hooks") : group.end();
        // Groups of another shape are skipped, but g still counts them, since the key holds the
        // position in the whole array.
        if (!group.is_object() || handlers == group.end() || !handlers->is_array()) continue;
        for (std::size_t h = 0; h < handlers->size(); ++h) {
          const SortedJson& handler = (*handlers)[h];
          if (!is_own_hook_entry(handler, TaskSource::codex)) continue;
          any = true;
          auto state = states.find(codex_hook_key(hooks_file, hook_name, g, h));
          // Disabled outranks the other verdicts, so it can return at once. The others are only
          // noted, because a later entry may still outrank them.
          if (state != states.end() && !state->second.enabled) return CodexHookTrust::disabled;
          if (state == states.end() || state->second.trusted_hash.empty()) untrusted = true;
          else if (state->second.trusted_hash != codex_hook_hash(hook_name, group, handler)) modified = true;
        }
      }
    }
  }
  // With one entry changed and another never trusted, both flags are set and untrusted wins.
  if (!any || untrusted) return CodexHookTrust::untrusted;
  return modified ? CodexHookTrust::modified : CodexHookTrust::trusted;
}

}  // namespace quillmoth::adapters
