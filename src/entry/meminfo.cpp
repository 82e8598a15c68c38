#include "entry/meminfo.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace td::entry {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The n-th (0-based) field of the line split at white space.
std::optional<std::string_view> field(std::string_view line, int n) {
  std::size_t i = 0;
  for (int k = 0;; ++k) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size()) return std::nullopt;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (k == n) return line.substr(start, i - start);
  }
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> jsc_ram_size_from_meminfo(std::string_view meminfo) {
  while (!meminfo.empty()) {
    const std::size_t newline = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, newline);
    meminfo = newline == std::string_view::npos ? std::string_view{} : meminfo.substr(newline + 1);
    if (!line.starts_with("MemTotal:")) continue;

    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto kib_text = field(line, 1);
    if (!kib_text) return std::nullopt;
    const auto kib = parse_unsigned_decimal(*kib_text);
    if (!kib) return std::nullopt;
    // A size too large to count in bytes is far above the upper bound anyway.
    constexpr std::uint64_t max_kib = std::numeric_limits<std::uint64_t>::max() / 1024;
    const std::uint64_t bytes = *kib > max_kib ? std::numeric_limits<std::uint64_t>::max() : *kib * 1024;
    return std::clamp(bytes / 4, kJscRamSizeMin, kJscRamSizeMax);
  }
  return std::nullopt;
}

}  // namespace td::entry
