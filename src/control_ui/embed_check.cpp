#include "control_ui/embed_check.h"

#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "shell/origins.h"

namespace td::control::ui {
namespace {

constexpr std::string_view kFrameAncestors = "frame-ancestors";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<char32_t> number_reference(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    value = value * base + d;  // at most eight digits: no overflow of 32 bits in hex
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// Each reference once, left to right: what one produced is never read again.
std::string decode_references(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "},
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::string_view rest = text.substr(i);
    bool done = false;
    for (const auto& [name, value] : kNamed) {
      if (rest.starts_with(name)) {
        out += value;
        i += name.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    if (rest.starts_with("&#")) {
      const auto semi = rest.find(';', 2);
      if (semi != std::string_view::npos && semi >= 3 && semi <= 10) {
        if (auto c = number_reference(rest.substr(2, semi - 2))) {
          base::append_utf8(out, *c);
          i += semi + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::optional<std::string> frame_ancestors_directive(std::string_view policy) {
  while (true) {
    const auto semi = policy.find(';');
    const std::string_view directive = base::trim_white_space(policy.substr(0, semi));
    if (directive.starts_with(kFrameAncestors)) return std::string(directive);
    if (semi == std::string_view::npos) return std::nullopt;
    policy.remove_prefix(semi + 1);
  }
}

bool frame_ancestors_restricts(std::string_view directive) {
  while (directive.starts_with(kFrameAncestors)) directive.remove_prefix(kFrameAncestors.size());
  const std::string_view sources = base::trim_white_space(directive);
  return !sources.empty() && !contains(sources, "*");
}

EmbedVerdict judge_embedding(std::string_view frame_options, std::string_view policy) {
  const bool options_block = contains(frame_options, "deny") || contains(frame_options, "sameorigin");
  const std::string options_reason = "x-frame-options: " + std::string(frame_options);
  const auto directive = frame_ancestors_directive(policy);
  if (options_block) return {false, options_reason};
  if (!directive) return {true, "ok"};
  // A list that names our own scheme lets the shell's pages frame it, open or not (the control
  // server's own pages name it); any other list keeps our pages out.
  if (contains(*directive, std::string(shell::kAppScheme) + ":")) return {true, "ok"};
  return {false, "csp frame-ancestors"};
}

std::string_view title_scan_window(std::string_view page) {
  if (page.size() <= kTitleScanBytes) return page;
  std::size_t end = kTitleScanBytes;
  while (end < page.size() && !base::is_utf8_boundary(page, end)) ++end;
  return page.substr(0, end);
}

std::string page_title(std::string_view page) {
  const std::string lower = base::to_lower(page);
  const auto open = lower.find("<title");
  if (open == std::string::npos) return {};
  const auto start = lower.find('>', open);
  if (start == std::string::npos) return {};
  const auto end = lower.find("</title>", start + 1);
  if (end == std::string::npos) return {};
  const std::string decoded = decode_references(page.substr(start + 1, end - start - 1));

  // White space collapsed to single blanks, then the first 120 characters.
  std::string out;
  bool pending_blank = false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < decoded.size() && chars < 120;) {
    const auto c = base::decode_utf8(decoded, i);
    const std::size_t len = c.length ? c.length : 1;
    if (c.valid && base::is_white_space(c.value)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) {
        out += ' ';
        ++chars;
        pending_blank = false;
        if (chars >= 120) break;
      }
      out.append(decoded, i, len);
      ++chars;
    }
    i += len;
  }
  return base::utf8_lossy(out);
}

}  // namespace td::control::ui
