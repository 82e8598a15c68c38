/*
 * Text helpers of two kinds: some work on bytes and know only the six ASCII spaces, the others
 * decode UTF-8 and use the wider set in is_white_space. The trimming and splitting functions
 * return views into the caller's text, which must outlive them; joining, lowering and
 * percent-decoding build new strings.
 */
#include "base/text.h"

#include <algorithm>

#include "base/utf8.h"

namespace td::base {
namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the character that ends just before `end` starts.
std::size_t start_of_last(std::string_view text, std::size_t end) {
  // Needs end > 0, or the subtraction wraps around.
  std::size_t at = end - 1;
  while (at > 0 && !is_utf8_boundary(text, at)) --at;
  return at;
}

}  // namespace

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_ascii_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(kSpace, at)) != std::string_view::npos) {
    // At the last word find_first_of gives npos, which min turns into the text's size.
    const std::size_t end = std::min(text.find_first_of(kSpace, at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// A final newline adds no empty line, but blank lines between stay: "a\n\nb\n" gives "a", "", "b".
// A '\r' before the newline is kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim_start(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trim_end(std::string_view text) {
  const auto last = text.find_last_not_of(kSpace);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string join_words(std::string_view text) {
  std::string joined;
  bool gap = false;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = decode_utf8(text, at);
    if (is_white_space(c.value)) {
      gap = true;
    } else {
      // A gap is written only once another character follows, so leading and trailing white space
      // leaves nothing behind.
      if (gap && !joined.empty()) joined += ' ';
      gap = false;
      joined.append(text.substr(at, c.length));
    }
    at += c.length;
  }
  return joined;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = decode_utf8(text, begin);
    if (!c.valid || !is_white_space(c.value)) break;
    begin += c.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = start_of_last(text, end);
    const Utf8Char c = decode_utf8(text, start);
    // The length check stops at stray bytes: for a space followed by a lone continuation byte,
    // start is 0 and the length 1, but end is 2, so nothing is cut.
    if (!c.valid || start + c.length != end || !is_white_space(c.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a '%' without two hex digits after it is copied as it
    // is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, 'A'. Output is not decoded again, so "%2541" becomes "%41".
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace td::base
