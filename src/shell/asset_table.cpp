/*
 * Finds the embedded file for a request path and unpacks it. resolve cleans the path and tries its
 * variants through find; decompress then turns the chosen entry into page bytes.
 */
#include "shell/asset_table.h"

#include <algorithm>

#include <brotli/decode.h>

#include "base/text.h"

namespace td::shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  // The binary search relies on the entries being sorted by path in byte order. An entry without
  // data counts as missing.
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path && it->data ? &*it : nullptr;
}

const EmbeddedAsset* AssetTable::resolve(std::string_view request_path) const {
  // "/docs/" becomes "/docs" and is tried as "/docs", "/docs.html" and "/docs/index.html". The
  // slash goes before decoding, so a final "%2F" is kept.
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = base::percent_decode(request_path);
  if (path.empty()) return find("/index.html");
  if (path.front() != '/') path.insert(path.begin(), '/');
  for (const char* suffix : {"", ".html", "/index.html"}) {
    if (const auto* hit = find(path + suffix)) return hit;
  }
  return find("/index.html");
}

std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  size_t size = out.size();
  if (asset.size == 0) return out;
  const auto result = BrotliDecoderDecompress(asset.compressed_size, asset.data, &size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  // size goes in as the buffer's capacity and comes out as the bytes written, so output that is
  // too short fails here too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return std::unexpected("embedded page " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace td::shell
