#include "base/utf8.h"

#include <cstdint>

namespace td::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

Utf8Char decode_utf8(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need = 0;
  char32_t value = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacementChar, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= bytes.size()) return {kReplacementChar, k, false};
    const std::uint8_t b = byte(at + k);
    const bool ok = k == 1 ? (b >= low && b <= high) : is_continuation(static_cast<char>(b));
    if (!ok) return {kReplacementChar, k, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1, true};
}

void append_utf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    out += kReplacement;
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i);
    if (c.valid) {
      text.append(bytes.substr(i, c.length));
    } else {
      text += kReplacement;
    }
    i += c.length;
  }
  return text;
}

bool is_utf8_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || !is_continuation(text[at]);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) count += is_utf8_boundary(text, i) || i == 0 ? 1 : 0;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < chars; ++seen) {
    ++at;
    while (!is_utf8_boundary(text, at)) ++at;
  }
  return text.substr(0, at);
}

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  std::size_t end = max_bytes;
  while (end > 0 && !is_utf8_boundary(text, end)) --end;
  return text.substr(0, end);
}

std::string_view utf8_without_cut_tail(std::string_view bytes) {
  std::size_t back = 0;  // continuation bytes at the end
  while (back < 3 && back < bytes.size() && is_continuation(bytes[bytes.size() - 1 - back])) ++back;
  if (back == bytes.size()) return bytes;
  const auto lead = static_cast<std::uint8_t>(bytes[bytes.size() - 1 - back]);
  // A byte from 0xF8 up starts no character at all: nothing after it is awaited.
  const std::size_t length = lead >= 0xF8 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return length > back + 1 ? bytes.substr(0, bytes.size() - back - 1) : bytes;
}

}  // namespace td::base
