/*
 * Reduces a step id and the free text of its error to one short category string for reports. The
 * category starts as the step's id with "_failed" and grows by suffixes. Two steps have readers of
 * their own for the key=value and list text their errors carry; the rest goes through an ordered
 * series of phrase checks on a lowercased copy, then a search for an error code. Every category
 * leaves through one filter that limits its characters and length. A separate search pulls a WSL
 * error path or a hexadecimal code out of a text.
 */
#include <array>
#include <utility>

#include "base/text.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {
namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ident(char c) { return is_alnum(c) || c == '_'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text from the end of the first `mark` to the next one (or the end); none without a mark.
std::optional<std::string_view> piece_after(std::string_view text, std::string_view mark) {
  const auto at = text.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + mark.size());
  const auto next = rest.find(mark);
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

// Empty text has no line, but text that starts with a line break has an empty one. A trailing
// carriage return is cut so that CRLF text reads the same.
std::optional<std::string_view> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Skips other characters rather than stopping at them: "time-out" with a count of 12 gives
// "timeout".
std::string first_alnum(std::string_view value, std::size_t count, bool lower) {
  std::string out;
  for (char c : value) {
    if (out.size() == count) break;
    if (is_alnum(c)) out += lower ? base::to_lower(c) : c;
  }
  return out;
}

// The first alphanumeric run of exactly 10 characters that reads 0x and 8 hexadecimal digits.
std::optional<std::string> hex_code(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_alnum(text[end])) ++end;
    // The run is taken whole before it is measured, so a longer token such as "0x800700051" (11
    // characters) is refused instead of being cut to a code that was never there.
    const std::string_view run = text.substr(i, end - i);
    if (run.size() == 10 && run[0] == '0' && (run[1] == 'x' || run[1] == 'X')) {
      bool hex = true;
      for (char c : run.substr(2)) hex = hex && is_hex(c);
      if (hex) return base::to_lower(run);
    }
    i = end;
  }
  return std::nullopt;
}

// Finds the first whole identifier made of "E_" and then capitals or underscores.
// "Wsl/Service/E_ACCESSDENIED" gives "E_ACCESSDENIED" because the slash ends a run; a name with a
// digit or a small letter does not count.
std::optional<std::string> error_name(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_ident(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_ident(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (run.size() > 2 && run.starts_with("E_")) {
      bool ok = true;
      for (char c : run.substr(2)) ok = ok && (c == '_' || (c >= 'A' && c <= 'Z'));
      if (ok) return std::string(run);
    }
    i = end;
  }
  return std::nullopt;
}

// Expects text already in lower case. An HTTP status is looked for first and wins over the table:
// ": http 404" gives "http_404".
std::optional<std::string> download_reason(const std::string& lower) {
  if (const auto at = lower.find(": http "); at != std::string::npos) {
    std::string digits;
    for (std::size_t i = at + 7; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; ++i) digits += lower[i];
    if (!digits.empty()) return "http_" + digits;
  }
  using Row = std::pair<std::vector<std::string_view>, std::string_view>;
  static const std::array<Row, 8> rows{{
      {{"dns error", "failed to lookup address", "no such host", "name or service not known"}, "dns"},
      {{"certificate", "tls", "ssl", "handshake"}, "tls"},
      {{"connection refused", "actively refused"}, "refused"},
      {{"connection reset", "forcibly closed", "connection aborted"}, "reset"},
      {{"[timeout]", "timed out"}, "timeout"},
      {{"read body", "[body]"}, "body"},
      {{"[connect]"}, "connect"},
      {{"tarball write", "there is not enough space", "disk full"}, "disk"},
  }};
  // The order of the rows decides when several match: "tls handshake timed out" is reported as
  // "tls", not "timeout".
  for (const auto& [words, reason] : rows)
    for (auto word : words)
      if (contains(lower, word)) return std::string(reason);
  return std::nullopt;
}

// Unwanted characters are dropped, not replaced. What is left is ASCII, so the cut at 120 cannot
// split a character.
std::string finish(std::string category) {
  std::string out;
  for (char c : category)
    if (is_ident(c) || c == '-') out += c;
  if (out.size() > 120) out.resize(120);
  return out;
}

// Shortens known item names on an exact match after trimming, so that a long list fits the
// category's limit. Other names pass through as they are.
std::string verify_item(std::string_view item) {
  static const std::array<std::pair<std::string_view, std::string_view>, 10> short_names{{
      {"claude-cli", "claude"},
      {"bypass-row", "bypass"},
      {"code-server", "cs"},
      {"workspace-env", "env"},
      {"workbench-seed", "seed"},
      {"velk-cli-ferrin", "ferrin"},
      {"workspace-synced", "wssync"},
      {":8821-editor-api", "api8821"},
      {"distro-exec+golden", "golden"},
      {"machine-exec+golden", "golden"},
  }};
  const std::string_view trimmed = base::trim(item);
  for (const auto& [name, replacement] : short_names)
    if (trimmed == name) return std::string(replacement);
  return std::string(trimmed);
}

}  // namespace

std::string classify_error(std::string_view step, std::string_view text) {
  std::string out;
  for (char c : step) out += c == '-' ? '_' : c;
  out += "_failed";

  // "relay probe: dns=ok tcp=time-out" becomes "test_relay_failed_dns_ok_tcp_timeout". Without
  // that mark, or with nothing after it, control falls through to the general checks below.
  if (step == "test-relay") {
    if (auto piece = piece_after(text, "relay probe: ")) {
      if (auto line = first_line(*piece)) {
        for (auto token : base::split_ascii_whitespace(*line)) {
          const auto eq = token.find('=');
          if (eq == std::string_view::npos) continue;
          out += "_" + std::string(token.substr(0, eq)) + "_" + first_alnum(token.substr(eq + 1), 12, false);
        }
        return finish(std::move(out));
      }
    }
  } else if (step == "verify-setup") {
    // The last list in the text counts, and it ends at the first ". ". "FAILED: code-server,
    // proxy. More" adds "_cs_proxy".
    if (const auto at = text.rfind("FAILED: "); at != std::string_view::npos) {
      std::string_view list = text.substr(at + 8);
      list = list.substr(0, list.find(". "));
      while (true) {
        const auto comma = list.find(", ");
        out += "_" + verify_item(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list = list.substr(comma + 2);
      }
    }
    if (auto piece = piece_after(text, "probe: ")) {
      if (auto line = first_line(*piece)) {
        static const std::array<std::pair<std::string_view, std::string_view>, 5> keys{
            {{"wslconfig", "cfg"}, {"proxy", "px"}, {"net", "net"}, {"ctl", "ctl"}, {"why", "why"}}};
        for (auto token : base::split_ascii_whitespace(*line)) {
          const auto eq = token.find('=');
          if (eq == std::string_view::npos) continue;
          // Keys outside the table add nothing. Values are lowered and cut to 10 characters:
          // "net=VirtioProxy" adds "_net_virtioprox".
          for (const auto& [key, short_key] : keys)
            if (token.substr(0, eq) == key)
              out += "_" + std::string(short_key) + "_" + first_alnum(token.substr(eq + 1), 10, true);
        }
      }
    }
    return finish(std::move(out));
  }

  const std::string lower = base::to_lower(text);
  // This suffix does not end the search; a more exact cause may still follow it.
  if (contains(lower, "network unreachable")) out += "_network";
  if (contains(lower, "never became reachable on host")) {
    out += "_host_unreachable";
    if (contains(lower, "nat tried")) out += "_nat_tried";
    return finish(std::move(out));
  }
  if (contains(lower, "disk-almost-full")) return finish(out + "_disk_almost_full");
  // The boot and import phrases count only together with one of these words, so text that merely
  // mentions the stage is not filed under it.
  const bool failed_or_error = contains(lower, "failed") || contains(lower, "error");
  if (const auto at = lower.find("wsl --install exited some("); at != std::string::npos) {
    std::string code;
    // 26 is the length of the phrase just found. "exited Some(-1)" adds "_wsl_install_exit_-1", as
    // the final filter lets the hyphen through.
    for (std::size_t i = at + 26; i < lower.size() && (lower[i] == '-' || (lower[i] >= '0' && lower[i] <= '9')); ++i)
      code += lower[i];
    out += "_wsl_install_exit_" + (code.empty() ? std::string("unknown") : code);
  } else if (contains(lower, "sha256 mismatch")) {
    out += "_image_checksum";
  } else if (contains(lower, "become exec-ready") && failed_or_error) {
    out += "_first_boot";
  } else if (contains(lower, "wsl --import") && failed_or_error) {
    out += "_import";
  } else if (contains(lower, "[wsl-tarball]") && contains(lower, "fail")) {
    out += "_image_download";
    // A known download reason ends the category here; without one, the code search below may still
    // add a detail.
    if (auto reason = download_reason(lower)) return finish(out + "_" + *reason);
  }
  // Searches the original text, since error names are recognised by their capitals. At most one of
  // the three suffixes is added, the most exact first.
  if (auto code = hex_code(text)) {
    out += "_" + *code;
  } else if (auto name = error_name(text)) {
    out += "_" + *name;
  } else if (contains(lower, "timed out") || contains(lower, "timeout")) {
    out += "_timeout";
  }
  return finish(std::move(out));
}

std::optional<std::string> hresult_in(std::string_view text) {
  if (const auto at = text.find("Wsl/"); at != std::string_view::npos) {
    std::size_t end = at;
    while (end < text.size() && (is_ident(text[end]) || text[end] == '/')) ++end;
    // More than the four characters of "Wsl/" must match. A bare prefix falls back to the
    // hexadecimal search, while "Wsl/Service/0x80070005" is returned whole.
    if (end - at > 4) return std::string(text.substr(at, end - at));
  }
  return hex_code(text);
}

}  // namespace td::telemetry
