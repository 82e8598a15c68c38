#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace td::base {
namespace {

// Whole groups of three bytes, so the chunks join without padding in between; small enough for
// OpenSSL's int lengths.
constexpr std::size_t kEncodeChunk = 3 * 16384;
constexpr std::size_t kDecodeChunk = 4 * 16384;

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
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
  if (text.size() % 4 != 0) return std::unexpected(std::string("base64: the length is not a multiple of 4"));
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  if (!std::ranges::all_of(body, in_alphabet)) {
    return std::unexpected(std::string("base64: a character outside the alphabet (or padding before the end)"));
  }
  std::string out(text.size() / 4 * 3, '\0');
  auto* write = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t at = 0; at < text.size(); at += kDecodeChunk) {
    const std::string_view chunk = text.substr(at, kDecodeChunk);
    const int n = EVP_DecodeBlock(write, reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
    if (n < 0) return std::unexpected(std::string("base64: the text does not decode"));
    write += n;
  }
  // EVP_DecodeBlock writes a zero byte for each padding character.
  out.resize(out.size() - padding);
  return out;
}

}  // namespace td::base
