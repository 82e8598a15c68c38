#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td::shell {

// Puts the text on the desktop's clipboard and reads it back: whether the clipboard now holds it.
// With keep_after_exit the desktop's clipboard manager is asked to keep the text once this
// program is gone. Main thread.
bool copy_text_to_clipboard(std::string_view text, bool keep_after_exit = false);

// Offers a picture on the clipboard as image/png, text/uri-list and x-special/gnome-copied-files
// (the last two name `address`, the picture's file); whether the toolkit took the offer. With
// quit_when_replaced, the running toolkit main loop quits once another program takes the
// clipboard. Main thread.
bool offer_clipboard_picture(std::string png, std::string address, bool quit_when_replaced);

// A helper run's own hold of a picture: opens the display, offers the picture and serves it until
// another program takes the clipboard or the limit passes.
enum class ClipboardHold { no_display, refused, ended };
ClipboardHold hold_clipboard_picture(std::string png, std::string address, std::chrono::seconds limit);

// A helper run's look at what the clipboard offers (the targets' names); none when there is no
// display.
std::optional<std::vector<std::string>> clipboard_targets();

}  // namespace td::shell
