#pragma once

#include <string>
#include <string_view>

namespace td::base {

// Full Unicode lower-casing of text people read (titles, labels, commands typed into a palette):
// the same in every process locale (a Turkish locale does not turn "I" into a dotless i), with
// the context rules such as the final sigma; one character may become two ("İ" lowers to "i"
// and a combining dot). Bytes that are not UTF-8 read as U+FFFD. For protocol words and other
// ASCII, to_lower (text.h).
std::string unicode_lower(std::string_view text);

}  // namespace td::base
