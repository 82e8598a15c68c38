#pragma once

// The Windows side's per-user WSL settings file (.wslconfig in the user's profile folder). This
// host has no Windows profile folder, so nothing is ever read from it and every write is refused;
// callers keep their Windows bookkeeping working through these answers.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace td::base {

// The value of the key in the section: always none here.
std::optional<std::string> wslconfig_get_key(std::string_view section, std::string_view key);
// Whether the file changed: always the error "no USERPROFILE" here.
std::expected<bool, std::string> wslconfig_set_key(std::string_view section, std::string_view key,
                                                   std::string_view value);

}  // namespace td::base
