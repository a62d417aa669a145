// In-memory known folders for tests: fixed paths and a private environment.
#pragma once

#include <map>

#include "platform/known_folders.h"

namespace quillmoth::platform {

// Answers folder and environment queries from plain public fields, so a test assigns a field and
// the next call sees the new value. The optional folders start as none, and env() looks only in
// vars, so variables of the real process never show through.
class FakeKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> roaming;
  std::optional<std::filesystem::path> home;
  std::filesystem::path tmp = "/tmp";
  std::map<std::string, std::string> vars;

  std::optional<std::filesystem::path> roaming_app_data() const override { return roaming; }
  std::optional<std::filesystem::path> profile() const override { return home; }
  std::filesystem::path temp() const override { return tmp; }
  std::optional<std::string> env(const std::string& name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace quillmoth::platform
