#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace td::shell {

// One file of the page build, held Brotli-compressed inside the program.
struct EmbeddedAsset {
  std::string_view path;                // absolute inside the build, e.g. "/first-run.html"
  const unsigned char* data = nullptr;  // compressed bytes
  std::size_t compressed_size = 0;
  std::size_t size = 0;                 // after decompression
  // The content-security hashes ('sha256-...') of an HTML page's inline script elements.
  std::span<const std::string_view> inline_script_hashes{};
  bool style_nonce_placeholder = false;   // the page carries kStyleNoncePlaceholder
  bool script_nonce_placeholder = false;  // the page carries kScriptNoncePlaceholder
};

// Pages mark the nonce attribute of an inline element with these texts; each occurrence is
// replaced by a fresh number whenever the page is served, and the policy allows that number.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TD_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__TD_SCRIPT_NONCE__";

// The whole page build: entries sorted by path, plus the hash of every script file, which
// each served page's policy allows.
struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;

  // The entry with exactly this path ("/index.html"), or nullptr.
  const EmbeddedAsset* find(std::string_view path) const;

  // Resolves the path of a request the way the client router expects: a trailing "/" is
  // removed and percent-escapes are decoded; an empty path is "index.html"; otherwise the
  // path itself, then with ".html", then with "/index.html" added, and finally "index.html".
  // nullptr only when even "index.html" is missing.
  const EmbeddedAsset* resolve(std::string_view request_path) const;
};

// The page build linked into the program (empty when there was none at build time).
const AssetTable& embedded_assets();

// The decompressed bytes of an entry, or why they could not be produced.
std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset);

}  // namespace td::shell
