#pragma once
// Reading members of JSON answers that come from pages, the workspace or callers: a member that is
// absent or of another type reads as missing, never as an exception.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::base {

inline const nlohmann::json* json_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// True only for the JSON value true.
inline bool json_true(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* value = json_member(object, name);
  return value && value->is_boolean() && value->get<bool>();
}

inline std::optional<std::string> json_text(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* value = json_member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

inline std::string json_text_or(const nlohmann::json& object, std::string_view name, std::string_view fallback) {
  const nlohmann::json* value = json_member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// A whole number within the signed 64-bit range; fractions, texts and larger numbers are missing.
inline std::optional<std::int64_t> json_signed_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

inline std::optional<std::int64_t> json_signed(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* value = json_member(object, name);
  if (!value) return std::nullopt;
  return json_signed_value(*value);
}

// A JSON boolean, else the fallback.
inline bool json_flag_or(const nlohmann::json& object, std::string_view name, bool fallback) {
  const nlohmann::json* value = json_member(object, name);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

// A non-negative whole number, else the fallback.
inline std::uint64_t json_count_or(const nlohmann::json& object, std::string_view name, std::uint64_t fallback) {
  const nlohmann::json* value = json_member(object, name);
  if (!value) return fallback;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return std::uint64_t(value->get<std::int64_t>());
  return fallback;
}

// A string that is not empty.
inline std::optional<std::string> json_nonempty_text(const nlohmann::json& object, std::string_view name) {
  auto text = json_text(object, name);
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace td::base
