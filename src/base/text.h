#pragma once

#include <string_view>

namespace td::base {

// The text without leading and trailing ASCII white space (space, tab, CR, LF, FF, VT), as the
// command-line tools we read from print it.
std::string_view trim(std::string_view text);

}  // namespace td::base
