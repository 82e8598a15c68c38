#pragma once

// The mouse button and modifier keys of a click request's `button` and `modifiers` members, in
// the form mouse input events take: a button name and a bit mask (alt 1, ctrl 2, meta 4, shift 8).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::health {

inline constexpr std::uint32_t kAltBit = 1;
inline constexpr std::uint32_t kCtrlBit = 2;
inline constexpr std::uint32_t kMetaBit = 4;
inline constexpr std::uint32_t kShiftBit = 8;

// "left", "right" or "middle"; `button` may be null (absent).
std::string cdp_button(const nlohmann::json* button);
// The bits of "Ctrl+Shift", ["alt", "cmd"], 15, ...; `modifiers` may be null (absent).
std::uint32_t cdp_modifiers(const nlohmann::json* modifiers);
// The bit of one modifier name, or 0.
std::uint32_t cdp_modifier_bit(std::string_view name);

}  // namespace td::health
