#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as the rest of the program reads and writes it. Strict: no overlong forms, no surrogates,
// nothing above U+10FFFF. Lengths and cuts count Unicode scalar values and never split a
// character; on text that is not UTF-8 a stray continuation byte stays with the character before
// it, so a cut still never lands inside a sequence.

namespace td::base {

// One character read from a text: its scalar value and the bytes it took. An invalid sequence
// reads as U+FFFD and covers its longest valid-looking prefix (at least one byte), so a cut-off
// character becomes a single replacement character.
struct Utf8Char {
  char32_t value = 0;
  std::size_t length = 0;
  bool valid = false;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The character starting at bytes[at]; `at` must be inside the text.
Utf8Char decode_utf8(std::string_view bytes, std::size_t at);

// Appends the UTF-8 form of a scalar value (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t value);

bool is_valid_utf8(std::string_view bytes);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `at` starts a character (or is the end): the byte there is no continuation byte.
bool is_utf8_boundary(std::string_view text, std::size_t at);

// The number of characters (Unicode scalar values).
std::size_t utf8_length(std::string_view text);

// The first `chars` characters.
std::string_view utf8_prefix(std::string_view text, std::size_t chars);

// The longest start of the text of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

// The text without a last character that is cut short (its lead byte promises more bytes than
// follow), as when a read stopped inside it.
std::string_view utf8_without_cut_tail(std::string_view bytes);

}  // namespace td::base
