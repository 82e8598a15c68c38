#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace td::base {

// The text without leading and trailing ASCII white space (space, tab, CR, LF, FF, VT), as the
// command-line tools we read from print it.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The words of a text split on runs of that ASCII white space, none empty.
std::vector<std::string_view> split_ascii_whitespace(std::string_view text);
// The lines of a text without their line feeds (a carriage return before one stays): a line feed
// at the very end ends the last line rather than starting an empty one, and "" has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// Unicode White_Space (U+0085, U+00A0, U+2000..U+200A, U+3000 and the others besides ASCII's).
bool is_white_space(char32_t value);
// The text without Unicode white space at either end, for text people typed.
std::string_view trim_white_space(std::string_view text);
// The text's words (the runs between Unicode white space) joined by single spaces.
std::string join_words(std::string_view text);

// ASCII letters lowered; every other byte as it is, whatever the process locale (protocol words,
// header names, hex digests). Unicode text people read: unicode_lower (unicode_case.h).
std::string to_lower(std::string_view text);
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal when ASCII letters are compared without regard to case. Inline: header names are
// compared several times per proxied request, and most pairs differ in length.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}
bool istarts_with(std::string_view text, std::string_view prefix);

// Percent-escapes ("%2F") decoded to their bytes; a "%" without two hex digits after it stays as it
// is, and "+" stays "+". The result may be any bytes: check it before taking it as text.
std::string percent_decode(std::string_view text);

}  // namespace td::base
