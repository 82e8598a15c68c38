#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

// The one way log lines and error texts show a value: texts in double quotes with \\ \" \n \r \t
// escaped and other control characters as \u{hex}; Some(…) or None; Ok(…) or Err(…); lists as
// ["a", "b"]. The forms nest: Some(["a"]), Ok(Some(1)).

namespace td::base {

// Declared together first, so each form finds the others for what it holds.
std::string debug_form(std::string_view text);
std::string debug_form(const std::string& text);
std::string debug_form(const char* text);
std::string debug_form(const std::filesystem::path& path);

template <class T>
  requires std::integral<T> && (!std::same_as<T, char>)
std::string debug_form(T value);

template <class T>
std::string debug_form(const std::optional<T>& value);

template <class T, class E>
std::string debug_form(const std::expected<T, E>& value);

template <std::ranges::input_range R>
  requires(!std::convertible_to<const R&, std::string_view> &&
           !std::same_as<std::remove_cvref_t<R>, std::filesystem::path>)
std::string debug_form(const R& items);

template <class T>
  requires std::integral<T> && (!std::same_as<T, char>)
std::string debug_form(T value) {
  if constexpr (std::same_as<T, bool>) {
    return value ? "true" : "false";
  } else {
    return std::to_string(value);
  }
}

template <class T>
std::string debug_form(const std::optional<T>& value) {
  return value ? "Some(" + debug_form(*value) + ")" : std::string("None");
}

template <class T, class E>
std::string debug_form(const std::expected<T, E>& value) {
  return value ? "Ok(" + debug_form(*value) + ")" : "Err(" + debug_form(value.error()) + ")";
}

template <std::ranges::input_range R>
  requires(!std::convertible_to<const R&, std::string_view> &&
           !std::same_as<std::remove_cvref_t<R>, std::filesystem::path>)
std::string debug_form(const R& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += debug_form(item);
  }
  return out + "]";
}

}  // namespace td::base
