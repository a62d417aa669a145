/*
 * Serves front-end files out of the compiled-in table: get() reduces a request path to a table
 * key, looks it up and hands the compressed bytes to decompress(), which unpacks them afresh on
 * each call. The MIME type in the reply is the one stored with the asset; mime_type_for() works
 * from a file name alone, and get() does not call it.
 */
#include "app_config/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace quillmoth::app_config {
namespace {

std::optional<std::string> decompress(std::span<const std::uint8_t> in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buf[16384];
  // All input is offered at once, so the loop goes on only while the decoder wants more room. A
  // stream cut short ends it with a request for more input, which counts as failure below.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  // Freed before the result is examined, so that both exits release the decoder.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ServedAsset> AssetProvider::get(std::string_view path) const {
  // "/assets/app.js?v=2" becomes "assets/app.js"; "/?x=1" is cut to "/", then to "", and so serves
  // index.html.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  // Names come from our own build; anything that tries to climb is simply not there.
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
  auto it = table_.find(path);
  if (it == table_.end()) return std::nullopt;
  auto bytes = decompress(it->second.brotli);
  if (!bytes) return std::nullopt;
  return ServedAsset{std::string(it->second.mime), std::move(*bytes)};
}

// Only the text after the last dot counts, so "app.min.JS" is looked up as "js"; a name with no
// dot or an unlisted extension falls through to application/octet-stream.
std::string_view mime_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},    {"json", "application/json"},
      {"map", "application/json"},           {"svg", "image/svg+xml"},
      {"png", "image/png"},                  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                {"gif", "image/gif"},
      {"webp", "image/webp"},                {"ico", "image/x-icon"},
      {"woff", "font/woff"},                 {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                   {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},  {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, m] : kTypes)
    if (e == ext) return m;
  return "application/octet-stream";
}

}  // namespace quillmoth::app_config
