#pragma once

#include <string>
#include <string_view>

namespace td::base {

// The text as one URL path segment or query value: every byte but the unreserved ones (letters,
// digits, "-", ".", "_", "~") written as "%XX" in capitals.
std::string percent_encode(std::string_view text);

}  // namespace td::base
