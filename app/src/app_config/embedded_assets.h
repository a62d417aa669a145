// The front end's files as built into the program: brotli-compressed bytes with their MIME
// type, looked up by path, and the provider through which the shell reads them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::app_config {

struct EmbeddedAsset {
  std::string_view mime;                    // e.g. "text/html; charset=utf-8"
  std::span<const std::uint8_t> brotli;     // the compressed file (static storage)
};

// Path (without a leading "/", e.g. "index.html", "assets/app.js") -> asset.
using AssetTable = std::map<std::string, EmbeddedAsset, std::less<>>;

struct ServedAsset {
  std::string mime;
  std::string bytes;  // decompressed
};

class AssetProvider {
 public:
  explicit AssetProvider(AssetTable table) : table_(std::move(table)) {}

  // The file for a request path: a leading "/" and any query or fragment are ignored,
  // "" and "/" mean "index.html". None when absent, when the path tries to climb ("..")
  // or when the bytes do not decompress.
  std::optional<ServedAsset> get(std::string_view request_path) const;
  std::size_t size() const { return table_.size(); }
  bool contains(std::string_view path) const { return table_.find(path) != table_.end(); }

 private:
  AssetTable table_;
};

// The table the build generated from the front end's "dist" folder.
AssetTable embedded_asset_table();

// The MIME type the asset generator gives a file name, by extension (lower case).
std::string_view mime_type_for(std::string_view file_name);

}  // namespace quillmoth::app_config
