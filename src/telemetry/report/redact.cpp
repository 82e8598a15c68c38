/*
 * Replaces likely secrets and mail addresses in a text with "[redacted]". Three searches collect
 * byte ranges: values after a key word, values with a known prefix, and addresses around an @. The
 * ranges may overlap, so they are sorted and then copied around in one pass.
 */
#include <algorithm>
#include <array>

#include "base/text.h"
#include "telemetry/report/report.h"

namespace td::telemetry::report {
namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool key_tail(char c) { return alnum(c) || c == '_'; }
bool separator(char c) { return c == ' ' || c == '"' || c == '\'' || c == '\\' || c == ':' || c == '='; }
bool value_char(char c) {
  return alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}
bool token_neighbour(char c) { return alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_' || c == '~'; }
bool local_part(char c) { return alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_'; }
bool domain_char(char c) { return alnum(c) || c == '-' || c == '.'; }

std::size_t value_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && value_char(text[end])) ++end;
  return end;
}

}  // namespace

std::string redact_report_text(std::string_view text) {
  // Matches are found in this copy but the positions are used in text, so lowering the case must
  // keep each byte in place. Key words and prefixes have to be written in lower case.
  const std::string lower = base::to_lower(text);
  std::vector<std::pair<std::size_t, std::size_t>> spans;

  static constexpr std::array<std::string_view, 10> keys{"token",    "api_key", "apikey",        "api-key", "secret",
                                                         "password", "passwd",  "session",       "authorization",
                                                         "cookie"};
  for (std::string_view key : keys) {
    for (std::size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + key.size())) {
      std::size_t i = at + key.size();
      while (i < text.size() && key_tail(text[i])) ++i;
      // The key needs a ':' or '=' among the separators, so "the secret plan" is left alone. In
      // "api_key": "abcd1234" the run of quotes, colon and blank is skipped and the eight
      // characters are masked.
      bool marked = false;
      while (i < text.size() && separator(text[i])) marked |= text[i] == ':' || text[i] == '=', ++i;
      if (!marked) continue;
      std::string_view rest = std::string_view(lower).substr(i);
      // The scheme word is skipped because the blank after it would end the value run, leaving the
      // credential itself uncovered by this search.
      if (rest.starts_with("bearer ")) {
        i += 7;
      } else if (rest.starts_with("basic ")) {
        i += 6;
      }
      const std::size_t end = value_run(text, i);
      // Ranges are half open. Runs below 8 characters are kept as ordinary words.
      if (end - i >= 8) spans.emplace_back(i, end);
    }
  }

  struct Prefix {
    std::string_view text;
    // False masks only what follows the prefix, so "?code=" stays readable. True makes the prefix
    // part of the secret: it is masked too and counts towards min.
    bool token;
    std::size_t min;
  };
  static constexpr std::array<Prefix, 11> prefixes{{{"bearer ", false, 16},
                                                    {"/auth/intents/", false, 8},
                                                    {"?code=", false, 10},
                                                    {"&code=", false, 10},
                                                    {"?state=", false, 10},
                                                    {"&state=", false, 10},
                                                    {"eyj", true, 20},
                                                    {"sk-", true, 20},
                                                    {"ghp_", true, 20},
                                                    {"gho_", true, 20},
                                                    {"github_pat_", true, 20}}};
  for (const Prefix& prefix : prefixes) {
    for (std::size_t at = lower.find(prefix.text); at != std::string::npos;
         at = lower.find(prefix.text, at + prefix.text.size())) {
      if (!prefix.token) {
        const std::size_t from = at + prefix.text.size();
        const std::size_t end = value_run(text, from);
        if (end - from >= prefix.min) spans.emplace_back(from, end);
      } else {
        // A token has to start a word: "task-" contains "sk-", but the "a" before it rules the
        // match out. '/' and '=' may stand before a token.
        if (at > 0 && token_neighbour(text[at - 1])) continue;
        const std::size_t end = value_run(text, at);
        if (end - at >= prefix.min) spans.emplace_back(at, end);
      }
    }
  }

  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t start = at;
    while (start > 0 && local_part(text[start - 1])) --start;
    std::size_t end = at + 1;
    while (end < text.size() && domain_char(text[end])) ++end;
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    // Needs text before the @ and a dot after it, so "root@box" stays.
    if (start < at && domain.find('.') != std::string_view::npos && !domain.ends_with('.')) spans.emplace_back(start, end);
  }

  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t p = 0;
  for (const auto& [start, end] : spans) {
    // Ranges inside one already masked are skipped. After 5 to 20, a range 10 to 15 adds nothing,
    // while 10 to 30 adds a second marker and moves p to 30, with no text from between copied out.
    if (end <= p) continue;
    if (start > p) out.append(text.substr(p, start - p));
    out += "[redacted]";
    p = end;
  }
  out.append(text.substr(p));
  return out;
}

}  // namespace td::telemetry::report
