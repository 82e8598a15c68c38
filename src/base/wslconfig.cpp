#include "base/wslconfig.h"

namespace td::base {

std::optional<std::string> wslconfig_get_key(std::string_view, std::string_view) { return std::nullopt; }

std::expected<bool, std::string> wslconfig_set_key(std::string_view, std::string_view, std::string_view) {
  return std::unexpected(std::string("no USERPROFILE"));
}

}  // namespace td::base
