#include "shell/asset_table.h"

#include <algorithm>

#include <brotli/decode.h>

namespace td::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path && it->data ? &*it : nullptr;
}

const EmbeddedAsset* AssetTable::resolve(std::string_view request_path) const {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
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
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return std::unexpected("embedded page " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace td::shell
