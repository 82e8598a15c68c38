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

// Strict: only the alphabet, canonical "=" padding at the very end, and no bits set past the last
// byte; no white space. The errors: "Invalid symbol <byte>, offset <position>." (a byte outside
// the alphabet, or padding where none may be), "Invalid last symbol <byte>, offset <position>."
// (a final symbol with bits past the last byte), "Invalid input length: <symbols>" (one symbol
// too many for a whole byte) and "Invalid padding" (padding missing or not making whole groups).
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace td::base
