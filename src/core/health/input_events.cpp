#include "core/health/input_events.h"

#include <cmath>

#include "base/text.h"

namespace td::health {

std::string cdp_button(const nlohmann::json* button) {
  if (!button || !button->is_string()) return "left";
  const std::string name = base::to_lower(base::trim_white_space(button->get<std::string>()));
  if (name == "right" || name == "context" || name == "secondary") return "right";
  if (name == "middle" || name == "wheel") return "middle";
  return "left";
}

std::uint32_t cdp_modifier_bit(std::string_view name) {
  const std::string key = base::to_lower(base::trim_white_space(name));
  if (key == "alt" || key == "option") return kAltBit;
  if (key == "ctrl" || key == "control") return kCtrlBit;
  if (key == "meta" || key == "cmd" || key == "command" || key == "win" || key == "super") return kMetaBit;
  if (key == "shift") return kShiftBit;
  return 0;
}

std::uint32_t cdp_modifiers(const nlohmann::json* modifiers) {
  if (!modifiers) return 0;
  std::uint32_t bits = 0;
  if (modifiers->is_string()) {
    const std::string text = modifiers->get<std::string>();
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto end = text.find_first_of("+, ", start);
      bits |= cdp_modifier_bit(std::string_view(text).substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return bits;
  }
  if (modifiers->is_array()) {
    for (const auto& item : *modifiers) {
      if (item.is_string()) bits |= cdp_modifier_bit(item.get<std::string>());
    }
    return bits;
  }
  if (modifiers->is_number_unsigned()) return static_cast<std::uint32_t>(modifiers->get<std::uint64_t>() & 15);
  if (modifiers->is_number_integer()) {
    const auto n = modifiers->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint32_t>(n & 15);
  }
  if (modifiers->is_number_float()) {
    const double n = modifiers->get<double>();
    if (n >= 0 && std::floor(n) == n && n < 1e18) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) & 15);
  }
  return 0;
}

}  // namespace td::health
