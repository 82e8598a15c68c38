#pragma once

// The one reading of a whole number in the host tools' reports: an optional "+" and decimal
// digits only, within the type's range.

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace td::syscare {

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace td::syscare
