#pragma once

#include <expected>
#include <string>
#include <string_view>

// Standard base64 (RFC 4648 alphabet with "=" padding) through OpenSSL, and its URL-safe form.

namespace td::base {

std::string base64_encode(std::string_view bytes);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding, as OAuth's PKCE and JWTs
// write it.
std::string base64url_encode(std::string_view bytes);

// Strict: only the alphabet, a length that is a multiple of four, padding only at the end; no
// white space. The error names what is wrong.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace td::base
