#pragma once

#include <string_view>

namespace td::shell {

// Puts the text on the desktop's clipboard and reads it back: whether the clipboard now holds it.
// Main thread.
bool copy_text_to_clipboard(std::string_view text);

}  // namespace td::shell
