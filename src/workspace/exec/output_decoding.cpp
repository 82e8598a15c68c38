/*
 * Turns raw bytes into valid UTF-8 text without ever rejecting input: what cannot be decoded
 * becomes a replacement character. decode_wsl_stdout looks at the length and the second byte to
 * choose between the UTF-16LE path, which builds each character through append_utf8, and the UTF-8
 * path, which copies well-formed sequences unchanged. Nothing is kept between calls, so a
 * character split over two calls is not joined.
 */
#include "workspace/exec/output_decoding.h"

#include <cstdint>

namespace td::workspace {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Expects a code point up to 0x10FFFF that is not a surrogate; the callers sort those out first.
// Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16le_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // An odd last byte is left out, as it makes no whole unit.
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    // A high surrogate counts only with a low one right after it; otherwise it falls through to
    // the replacement below, and the next unit is read on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t need;
    // The narrowed ranges below refuse overlong forms (after E0 and F0), surrogates (after ED) and
    // values above 0x10FFFF (after F4).
    uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, C0, C1 or anything above F4 cannot start a sequence, so it is
      // replaced alone.
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < bytes.size()) {
      auto c = static_cast<uint8_t>(bytes[j]);
      bool ok = got == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++got;
      ++j;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;  // one replacement for the maximal invalid prefix
    }
    // The byte that broke the sequence is not consumed: E2 82 41 gives one replacement and then
    // "A". As j is at least i + 1, the loop always moves on.
    i = j;
  }
  return out;
}

std::string decode_wsl_stdout(std::string_view bytes) {
  // ASCII text in UTF-16LE has a zero high byte, so "o" arrives as 6F 00 and the second byte gives
  // the encoding away.
  if (bytes.size() >= 2 && bytes.size() % 2 == 0 && bytes[1] == '\0') return utf16le_lossy(bytes);
  return utf8_lossy(bytes);
}

}  // namespace td::workspace
