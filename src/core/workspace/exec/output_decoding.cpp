#include "core/workspace/exec/output_decoding.h"

#include <cstdint>

#include "base/utf8.h"

namespace td::workspace {

namespace {

std::string utf16le_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        base::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    base::append_utf8(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

}  // namespace

std::string decode_wsl_stdout(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes.size() % 2 == 0 && bytes[1] == '\0') return utf16le_lossy(bytes);
  return base::utf8_lossy(bytes);
}

}  // namespace td::workspace
