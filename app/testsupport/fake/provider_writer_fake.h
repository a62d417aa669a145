// A provider writer for tests: records what it was asked to write, answers a hash made
// from the record, reads back a set live snapshot, and fails on demand with a given text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "workbench/providers/provider_writer.h"

namespace quillmoth::workbench::providers {

// A real writer under a test's hand: previews and live reads go to it unchanged, the
// subclass decides what a write does around it.
class WrappedProviderWriter : public ProviderWriter {
 public:
  explicit WrappedProviderWriter(std::shared_ptr<ProviderWriter> inner) : inner_(std::move(inner)) {}
  Result<std::vector<ProviderWritePreview>> preview(const ProviderRecord& p, const std::filesystem::path& h) override {
    return inner_->preview(p, h);
  }
  Result<LiveProviderSnapshot> read_live(const std::filesystem::path& home) override { return inner_->read_live(home); }

 protected:
  std::shared_ptr<ProviderWriter> inner_;
};

class FakeProviderWriter final : public ProviderWriter {
 public:
  std::vector<ProviderRecord> written;
  std::string fail_with;  // non-empty: every write fails with it
  LiveProviderSnapshot live;     // what read_live gives
  std::string read_fail_with;    // non-empty: read_live fails with it
  std::vector<ProviderRecord> previewed;

  Result<std::string> write(sqlite::Db&, const ProviderRecord& p, const std::filesystem::path&,
                            const std::filesystem::path&) override {
    if (!fail_with.empty()) return fail(fail_with);
    written.push_back(p);
    return sha256_hex(p.id + "|" + p.base_url + "|" + std::to_string(written.size()));
  }
  Result<std::vector<ProviderWritePreview>> preview(const ProviderRecord& p, const std::filesystem::path& home) override {
    previewed.push_back(p);
    // The key goes out as given, as a careless writer would leave it.
    return std::vector<ProviderWritePreview>{{(home / "fake").string(), "text", p.name + "\n" + p.api_key}};
  }
  Result<LiveProviderSnapshot> read_live(const std::filesystem::path&) override {
    if (!read_fail_with.empty()) return fail(read_fail_with);
    return live;
  }
};

}  // namespace quillmoth::workbench::providers
