/*
 * Turns an unsaved provider form into the files its app's writer would produce.
 * preview_provider_write fetches the stored key if the form names a saved provider, has
 * preview_record build a tidied record, passes that to the writer and masks the key in the
 * returned text. Nothing is validated or saved on the way.
 */
#include "workbench/providers/provider_preview.h"

#include "base/util/utf8.h"
#include "workbench/managed_apps.h"
#include "workbench/providers/provider_validation.h"

namespace quillmoth::workbench::providers {
namespace {

// The last line serves gemini-cli and also any unknown name, which is refused later for want of a
// writer.
std::string default_auth_mode(std::string_view app) {
  if (app == "codex") return "bearer_token";
  if (app == "claude-code") return "auth_token";
  return "api_key";
}

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty, since an empty string matches everywhere; the caller's
// length check sees to that.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

ProviderRecord preview_record(const ProviderInput& in, const std::string& stored_key) {
  ProviderRecord r;
  r.id = in.id.value_or("preview");
  r.app = in.app;
  r.kind = in.kind;
  std::string_view name = utf8::trim_white_space(in.name);
  r.name = name.empty() ? "新供应商" : std::string(name);
  std::string_view url = utf8::trim_white_space(in.base_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  r.base_url = std::string(url);
  // White space alone counts as no key, but a key with content is passed on exactly as typed.
  const bool has_key = in.api_key && !utf8::trim_white_space(*in.api_key).empty();
  r.api_key = has_key ? *in.api_key : stored_key;
  r.model = normalize_optional_text(in.model);
  r.protocol = in.protocol ? *in.protocol : default_provider_protocol(in.app);
  r.auth_mode = in.auth_mode ? *in.auth_mode : default_auth_mode(in.app);
  r.config = in.config ? normalize_config_ext(*in.config) : ProviderConfigExt{};
  return r;
}

Result<std::vector<ProviderWritePreview>> preview_provider_write(
    const ProviderInput& input, const std::filesystem::path& home, const ProviderWriters& writers,
    const std::function<std::string(const std::string&)>& stored_key) {
  // The lookup happens for any input with an id, even when the form brings its own key;
  // preview_record then picks between them.
  const std::string stored = input.id ? stored_key(*input.id) : std::string();
  const ProviderRecord record = preview_record(input, stored);
  ProviderWriter* writer = is_provider_app(record.app) ? writers.find(record.app) : nullptr;
  if (!writer) return fail("工具 " + record.app + " 暂不支持写入预览。");
  auto files = writer->preview(record, home);
  if (!files) return fail(files.error());
  // A key of four characters or fewer is its own masked tail; anything longer must never
  // reach the window in the clear.
  if (utf8::count_scalars(record.api_key) > 4) {
    const std::string masked = mask_api_key(record.api_key);
    for (auto& f : *files) replace_all(f.content, record.api_key, masked);
  }
  return files;
}

}  // namespace quillmoth::workbench::providers
