/*
 * Routes a provider to the writer of its app and supplies a ready-made writer built from three
 * plain functions. A write first checks that the app is a known one, then looks its writer up by
 * exact id and passes back the hash that writer returns. The live steps are optional: an unset
 * step counts as success.
 */
#include "workbench/providers/provider_writer.h"

#include "workbench/managed_apps.h"

namespace quillmoth::workbench::providers {
namespace {

// Calls its functions without testing them, so all three must be set: an empty std::function
// throws std::bad_function_call when called.
class FunctionWriter final : public ProviderWriter {
 public:
  explicit FunctionWriter(ProviderWriterFunctions f) : f_(std::move(f)) {}
  Result<std::string> write(sqlite::Db& store, const ProviderRecord& provider, const std::filesystem::path& home,
                            const std::filesystem::path& backups_root) override {
    return f_.write(store, provider, home, backups_root);
  }
  Result<std::vector<ProviderWritePreview>> preview(const ProviderRecord& provider,
                                                    const std::filesystem::path& home) override {
    return f_.preview(provider, home);
  }
  // The function returns a plain snapshot, which becomes a successful Result here.
  Result<LiveProviderSnapshot> read_live(const std::filesystem::path& home) override { return f_.read_live(home); }

 private:
  ProviderWriterFunctions f_;
};

}  // namespace

std::shared_ptr<ProviderWriter> make_provider_writer(ProviderWriterFunctions functions) {
  return std::make_shared<FunctionWriter>(std::move(functions));
}

nlohmann::ordered_json provider_write_preview_json(const ProviderWritePreview& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = p.path;
  j["format"] = p.format;
  j["content"] = p.content;
  return j;
}

ProviderWriter* ProviderWriters::find(std::string_view app) const {
  // The map's std::less<> lets a string_view be looked up without building a std::string.
  auto it = by_app.find(app);
  return it == by_app.end() ? nullptr : it->second.get();
}

Status ProviderWriters::bootstrap(sqlite::Db& store, std::string_view app, const std::filesystem::path& home) const {
  return bootstrap_live ? bootstrap_live(store, app, home) : Status{};
}

Status ProviderWriters::update(sqlite::Db& store, std::string_view app, const std::filesystem::path& home) const {
  return update_from_live ? update_from_live(store, app, home) : Status{};
}

Result<std::optional<std::string>> write_provider_to_app(sqlite::Db& store, const ProviderRecord& provider,
                                                         const WriteContext& context) {
  if (!is_provider_app(provider.app)) return fail("工具 " + provider.app + " 还没有配置写入适配器。");
  ProviderWriter* writer = context.writers.find(provider.app);
  // An empty optional is a success: with only codex installed, a gemini-cli provider ends here,
  // while an unknown app has already failed above.
  if (!writer) return std::optional<std::string>();
  auto hash = writer->write(store, provider, context.home, context.backups_root);
  if (!hash) return fail(hash.error());
  return std::optional<std::string>(std::move(*hash));
}

}  // namespace quillmoth::workbench::providers
