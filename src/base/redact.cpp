#define PCRE2_CODE_UNIT_WIDTH 8

#include "base/redact.h"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::base {
namespace {

struct Rule {
  pcre2_code* code;
  bool keep_short_codes;
};

struct RuleSource {
  const char* pattern;
  bool keep_short_codes;
};

// Order matters: later rules see the text as earlier ones left it, and a value already masked
// ("***") is left alone. Rules without a capture group mask the whole match but keep its prefix.
constexpr std::array<RuleSource, 9> kRuleSources{{
    // JSON Web Tokens.
    {R"re(eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}(?:\.[A-Za-z0-9_-]*)?)re", false},
    // Keys of our own cloud service.
    {R"re(\bv_[A-Za-z0-9]{16,}\b)re", false},
    // Vendor API keys and tokens: Anthropic, OpenAI project, OpenAI, GitHub (personal, OAuth,
    // server-to-server, user-to-server, refresh, fine-grained), Slack.
    {R"re(\b(?:sk-ant-|sk-proj-|sk-|ghp_|gho_|ghs_|ghu_|ghr_|github_pat_|xox[bapr]-)[A-Za-z0-9_-]{16,})re",
     false},
    // Authorization and Proxy-Authorization in headers, JSON and key=value text.
    {R"re((?i)\b(?:proxy-)?authorization["']?\s*[:=]\s*["']?(?:(?:bearer|basic|token)\s+)?([^\s"',;]+))re",
     false},
    // Bearer tokens anywhere.
    {R"re((?i)\bbearer\s+([A-Za-z0-9._~+/=-]{8,}))re", false},
    // Cookie and Set-Cookie values.
    {R"re((?i)\b(?:set-)?cookie["']?\s*:\s*["']?([^\s=;"']+=[^\r\n"']*))re", false},
    // Secret keys in query strings (a page address's fragment too) and key=value text, after a
    // delimiter or at the start. The delimiter is looked at, not matched: the engine then starts
    // from the key names, several times faster than trying every delimiter.
    {R"re((?i)(?<![^?&;\s,{(#])(?:(?:access|refresh|id|session|auth|intent|api|csrf)_?)?(?:token|ticket|api_?key|apikey|access_?key|secret_?key|private_?key|secret|client_secret|password|passwd|sso|code|session|sig|signature)=([^&\s"'#,;)]+))re",
     true},
    // Secret members of JSON objects.
    {R"re((?i)"?\b(?:(?:access|refresh|id|session|auth|intent|api|csrf)_?)?(?:token|ticket|api_?key|apikey|secret|client_secret|password|cookie|authorization)"?\s*:\s*"([^"\\]+)")re",
     false},
    // Quoted secret values in script text (what /eval logs): a name ending in a secret key, "="
    // or ":", and a value in single, double or back quotes, escapes included, up to its closing
    // quote or the end of the line or text (a logged script may be cut off inside the value).
    {R"re((?i)(?:token|ticket|api_?key|access_?key|secret_?key|private_?key|secret|password|passwd)(?=["'`]?\s*[:=]\s*["'`])["'`]?\s*[:=]\s*(?|"((?:[^"\\\r\n]|\\.)+)|'((?:[^'\\\r\n]|\\.)+)|`((?:[^`\\\r\n]|\\.)+)))re",
     false},
}};

// Short values of these keys are kept: "code=0" in a status text is no secret. A six-digit
// sign-in code is, so only values of at most three characters stay.
constexpr std::size_t kShortCodeMaxChars = 3;

const std::array<Rule, kRuleSources.size()>& rules() {
  static const auto compiled = [] {
    std::array<Rule, kRuleSources.size()> out{};
    for (std::size_t i = 0; i < kRuleSources.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      // MATCH_INVALID_UTF: log text may hold any bytes; ill-formed sequences simply never match.
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kRuleSources[i].pattern),
                                       PCRE2_ZERO_TERMINATED,
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error,
                                       &offset, nullptr);
      if (code == nullptr) {
        std::array<PCRE2_UCHAR, 256> message{};
        pcre2_get_error_message(error, message.data(), message.size());
        detail::fatal_error_unredacted(fmt::format("redact rule {}: {} at offset {}", i + 1,
                                                   reinterpret_cast<const char*>(message.data()),
                                                   offset));
      }
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter still works
      out[i] = Rule{code, kRuleSources[i].keep_short_codes};
    }
    return out;
  }();
  return compiled;
}

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Scratch space for one match (whole match and one group), one per thread.
pcre2_match_data* match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data{
      pcre2_match_data_create(2, nullptr)};
  return data.get();
}

bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// The text a whole-match secret keeps: its vendor prefix.
std::size_t kept_prefix(std::string_view match) {
  if (match.size() >= 7 && match.starts_with("sk-ant-")) return 7;
  if (match.size() >= 11 && match.starts_with("github_pat_")) return 11;
  if (match.starts_with("eyJ")) return 3;
  auto separator = match.find_first_of("_-");
  return separator == std::string_view::npos ? 0 : separator + 1;
}

// Appends the replacement of one match to out.
void append_replacement(std::string& out, const Rule& rule, std::string_view match,
                        std::size_t group_start, std::size_t group_end) {
  if (group_start == PCRE2_UNSET) {
    auto keep = kept_prefix(match);
    out.append(match.substr(0, keep));
    out.append("***");
    return;
  }
  std::string_view before = match.substr(0, group_start);
  std::string_view value = match.substr(group_start, group_end - group_start);
  std::string_view after = match.substr(group_end);
  bool already_masked = value.find_first_not_of('*') == std::string_view::npos;
  bool short_code =
      rule.keep_short_codes && utf8_length(value) <= kShortCodeMaxChars &&
      (iends_with(before, "code=") || iends_with(before, "session=") || iends_with(before, "sig="));
  if (already_masked || short_code) {
    out.append(match);
    return;
  }
  out.append(before);
  out.append("***");
  out.append(after);
}

std::size_t next_char_boundary(std::string_view text, std::size_t at) {
  ++at;
  while (!is_utf8_boundary(text, at)) ++at;
  return at;
}

// Applies one rule to every match, left to right, without overlap. Returns false (and leaves
// out untouched) when nothing matched.
bool apply_rule(const Rule& rule, std::string_view text, std::string& out) {
  pcre2_match_data* data = match_data();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t copied = 0;  // text before this offset is already in out
  std::size_t offset = 0;
  bool matched = false;
  while (offset <= text.size()) {
    int rc = pcre2_match(rule.code, subject, text.size(), offset, 0, data, nullptr);
    if (rc < 0) break;  // no match (or a matching limit): leave the rest as it is
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    std::size_t start = ovector[0];
    std::size_t end = ovector[1];
    if (!matched) {
      out.clear();
      out.reserve(text.size() + 8);
      matched = true;
    }
    out.append(text.substr(copied, start - copied));
    std::size_t group_start = PCRE2_UNSET;
    std::size_t group_end = PCRE2_UNSET;
    if (rc > 1 && ovector[2] != PCRE2_UNSET) {
      group_start = ovector[2] - start;
      group_end = ovector[3] - start;
    }
    append_replacement(out, rule, text.substr(start, end - start), group_start, group_end);
    copied = end;
    offset = end > start ? end : next_char_boundary(text, end);
  }
  if (!matched) return false;
  out.append(text.substr(std::min(copied, text.size())));
  return true;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string current(text);
  std::string next;
  for (const Rule& rule : rules()) {
    if (apply_rule(rule, current, next)) current.swap(next);
  }
  return current;
}

std::string mask_url_secrets(std::string_view url) {
  auto question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string_view base = url.substr(0, question);
  std::string_view rest = url.substr(question + 1);
  std::string_view query = rest;
  std::string_view fragment;
  bool has_fragment = false;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    query = rest.substr(0, hash);
    fragment = rest.substr(hash + 1);
    has_fragment = true;
  }

  static constexpr std::array<std::string_view, 10> kSecretKeys{
      "key", "sso", "sig", "code", "token", "ticket", "api_key", "session", "id_token",
      "access_token"};
  auto is_secret_key = [](std::string_view key) {
    return std::find(kSecretKeys.begin(), kSecretKeys.end(), to_lower(key)) != kSecretKeys.end();
  };

  std::string out;
  out.reserve(url.size());
  out.append(base);
  out.push_back('?');
  std::size_t from = 0;
  while (true) {
    auto amp = query.find('&', from);
    std::string_view part = query.substr(from, amp == std::string_view::npos ? amp : amp - from);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && is_secret_key(part.substr(0, eq))) {
      out.append(part.substr(0, eq));
      out.append("=***");
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    from = amp + 1;
  }
  if (has_fragment) {
    out.push_back('#');
    out.append(fragment);
  }
  return out;
}

}  // namespace td::base
