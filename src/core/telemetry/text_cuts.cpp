/*
 * Prepares free text for telemetry fields by picking, redacting and shortening it. scrub_msg takes
 * the first line of a message that reads like words, redacts it word by word and cuts the result
 * at 120, while without_private works on a whole text and leaves the shortening to its caller.
 * Trimming, letter counts and word splits run on decoded code points, so they never land inside a
 * UTF-8 sequence.
 */
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "base/dirs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/telemetry/internal.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Letters of every script count, so a message in another language is not taken for noise; the
// wide-character tables of one fixed UTF-8 locale answer the same in every process locale.
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Built once on first use and kept for the life of the process. If the locale cannot be made,
  // only ASCII letters count.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != static_cast<locale_t>(nullptr) && ::iswalpha_l(static_cast<wint_t>(c), utf8) != 0;
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = base::decode_utf8(text, at);
    out.push_back(c.value);
    at += c.length;
  }
  return out;
}

std::string encode(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) base::append_utf8(out, chars[i]);
  return out;
}

// The line without NULs, trimmed of white space at both ends.
std::string clean_line(std::string_view line) {
  // NULs go before the trim, so white space hidden behind one at either end is trimmed too.
  std::vector<char32_t> chars;
  for (char32_t c : decode(line))
    if (c != 0) chars.push_back(c);
  std::size_t from = 0, to = chars.size();
  while (from < to && base::is_white_space(chars[from])) ++from;
  while (to > from && base::is_white_space(chars[to - 1])) --to;
  return encode(chars, from, to);
}

// Expects a line already trimmed by clean_line, as the prefix tests look at its first characters.
// "error 5" has five letters and fails, "failed" has six and passes.
bool qualifies(const std::string& line) {
  if (line.empty() || line.find('%') != std::string::npos) return false;
  std::size_t letters = 0;
  for (char32_t c : decode(line))
    if (is_alphabetic(c)) ++letters;
  if (letters < 6) return false;
  const std::string lower = base::to_lower(line);
  return !lower.starts_with("downloading") && !lower.starts_with("installing");
}

// One match redacts the whole word, not just the matching part. The Wsl/ exception lifts only the
// slash test, so such a word still goes if it contains "users".
std::string scrub_word(const std::string& word) {
  const std::string lower = base::to_lower(word);
  if (word.find('\\') != std::string::npos || word.find('@') != std::string::npos) return "<redacted>";
  if (lower.find("://") != std::string::npos) return "<redacted>";
  if (word.find('/') != std::string::npos && !word.starts_with("Wsl/")) return "<redacted>";
  if (lower.find("users") != std::string::npos) return "<redacted>";
  std::string out;
  for (char32_t c : decode(word))
    if (!is_control(c)) base::append_utf8(out, c);
  return out;
}

}  // namespace

nlohmann::json s120(std::string_view text) { return std::string(base::utf8_prefix(text, 120)); }
// The number becomes a JSON string: 7 is stored as "7".
nlohmann::json s120(std::uint64_t number) { return std::to_string(number); }

std::string scrub_msg(std::string_view message) {
  std::string picked;
  bool found = false;
  for (std::string_view line : base::split_lines(message)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string cleaned = clean_line(line);
    if (qualifies(cleaned)) {
      picked = std::move(cleaned);
      found = true;
      break;
    }
  }
  if (!found) return {};
  std::string out;
  const auto chars = decode(picked);
  for (std::size_t i = 0; i < chars.size();) {
    while (i < chars.size() && base::is_white_space(chars[i])) ++i;
    const std::size_t start = i;
    while (i < chars.size() && !base::is_white_space(chars[i])) ++i;
    if (i == start) break;
    if (!out.empty()) out += ' ';
    out += scrub_word(encode(chars, start, i));
  }
  // The cut comes last: cutting first could drop the @ or slash that marks a word for redaction
  // and let its start through.
  return std::string(base::utf8_prefix(out, 120));
}

namespace detail {
std::string without_private(std::string_view text) {
  std::string out = base::redact_secrets(text);
  const std::string home = base::home_dir().string();
  // A home of "/" is skipped, or every slash would turn into a tilde.
  if (home.size() > 1) {
    for (std::size_t at = out.find(home); at != std::string::npos; at = out.find(home, at + 1)) out.replace(at, home.size(), "~");
  }
  return out;
}
}  // namespace detail

}  // namespace td::telemetry
