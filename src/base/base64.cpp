#include "base/base64.h"

#include <openssl/evp.h>

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

namespace td::base {
namespace {

// Whole groups of three bytes, so the chunks join without padding in between; small enough for
// OpenSSL's int lengths.
constexpr std::size_t kEncodeChunk = 3 * 16384;
constexpr std::size_t kDecodeChunk = 4 * 16384;

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The six bits a symbol of the alphabet stands for.
unsigned sextet(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 26;
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0') + 52;
  return c == '+' ? 62 : 63;
}

// "<what> <byte as a decimal number>, offset <position>."
std::string symbol_error(std::string_view what, char symbol, std::size_t offset) {
  return fmt::format("{} {}, offset {}.", what, static_cast<unsigned char>(symbol), offset);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const std::size_t length = 4 * ((bytes.size() + 2) / 3);
  std::string out(length + 1, '\0');  // OpenSSL ends each chunk with a zero byte
  auto* write = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t at = 0; at < bytes.size(); at += kEncodeChunk) {
    const std::string_view chunk = bytes.substr(at, kEncodeChunk);
    write += EVP_EncodeBlock(write, reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
  }
  out.resize(length);
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Padding may only end the last group of four (or the shorter group the text ends with), after
  // at least two symbols of that group, and only padding may follow it.
  const std::size_t last_group = text.size() < 4 ? 0 : text.size() - (text.size() % 4 == 0 ? 4 : text.size() % 4);
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (in_alphabet(text[i])) continue;
    const bool padding_here = text[i] == '=' && i >= last_group + 2 && text.find_first_not_of('=', i) == std::string_view::npos;
    if (!padding_here) return std::unexpected(symbol_error("Invalid symbol", text[i], i));
    symbols = i;
    break;
  }
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  // The last symbol of a group of two or three carries bits past the last byte: they must be 0.
  if (symbols % 4 != 0 && (sextet(text[symbols - 1]) & (symbols % 4 == 2 ? 0x0f : 0x03)) != 0) {
    return std::unexpected(symbol_error("Invalid last symbol", text[symbols - 1], symbols - 1));
  }
  std::string out(text.size() / 4 * 3, '\0');
  auto* write = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t at = 0; at < text.size(); at += kDecodeChunk) {
    const std::string_view chunk = text.substr(at, kDecodeChunk);
    write += EVP_DecodeBlock(write, reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
  }
  // EVP_DecodeBlock writes a zero byte for each padding character.
  out.resize(out.size() - (text.size() - symbols));
  return out;
}

}  // namespace td::base
