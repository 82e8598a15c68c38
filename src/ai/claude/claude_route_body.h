#pragma once

// What the /claude routes that type into a compose box read from a request body. Input that does
// not fit reads as absent, and the route applies its default.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_read.h"

namespace td::ai {

// The pause between typed characters when the body names none.
inline constexpr std::uint64_t kClaudeTypingDelayMs = 50;

// `text` when the body has it (a bad `text` is not replaced by `message`), else `message`; either
// only as a non-empty string.
inline std::optional<std::string> claude_text_or_message(const nlohmann::json& body) {
  if (base::json_member(body, "text")) return base::json_nonempty_text(body, "text");
  return base::json_nonempty_text(body, "message");
}

// `context_index`, or `contextIndex` only when `context_index` is absent: a whole number.
inline std::optional<std::int64_t> claude_context_index(const nlohmann::json& body) {
  const nlohmann::json* value = base::json_member(body, "context_index");
  if (!value) value = base::json_member(body, "contextIndex");
  if (!value) return std::nullopt;
  return base::json_signed_value(*value);
}

}  // namespace td::ai
