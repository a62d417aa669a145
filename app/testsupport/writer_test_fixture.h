// One provider writer under test: a workbench in the test's own folders, a write that
// checks the hash it gives is the one the live files then have, and the two kinds of
// provider record the writer tests start from.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "workbench/providers/provider_writer.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::providers {

class WriterTest : public ::testing::Test {
 protected:
  explicit WriterTest(std::shared_ptr<ProviderWriter> writer) : writer(std::move(writer)) {}

  // Writes `p` and gives the hash, failing the test when the write fails or the hash is
  // not that of the files just written.
  std::string write(const ProviderRecord& p) {
    auto hash = writer->write(db, p, dirs.home, dirs.backups);
    EXPECT_TRUE(hash.has_value()) << hash.error();
    if (!hash) return {};
    EXPECT_EQ(*hash, writer->read_live(dirs.home)->hash);
    return *hash;
  }
  // The write as it went, for the tests of refusals.
  Result<std::string> try_write(const ProviderRecord& p) { return writer->write(db, p, dirs.home, dirs.backups); }

  workbench::testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();
  std::shared_ptr<ProviderWriter> writer;
};

// A custom provider "Relay" of `app`.
inline ProviderRecord relay_provider(std::string app, std::string id, std::string base_url, std::string api_key,
                                     std::string protocol, std::string auth_mode) {
  ProviderRecord p;
  p.id = std::move(id);
  p.app = std::move(app);
  p.kind = "custom";
  p.name = "Relay";
  p.base_url = std::move(base_url);
  p.api_key = std::move(api_key);
  p.protocol = std::move(protocol);
  p.auth_mode = std::move(auth_mode);
  return p;
}

// The official login of `app`.
inline ProviderRecord official_provider(std::string app, std::string id, std::string name) {
  ProviderRecord p;
  p.id = std::move(id);
  p.app = std::move(app);
  p.kind = "official";
  p.name = std::move(name);
  p.auth_mode = "official_oauth";
  return p;
}

}  // namespace quillmoth::workbench::providers
