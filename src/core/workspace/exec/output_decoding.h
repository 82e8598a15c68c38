#pragma once

#include <string>
#include <string_view>

namespace td::workspace {

// A management command's output as text: UTF-16 little-endian when it has an even length of at
// least 2 bytes and a zero second byte, otherwise UTF-8; invalid sequences become U+FFFD. Not
// trimmed.
std::string decode_wsl_stdout(std::string_view bytes);

}  // namespace td::workspace
