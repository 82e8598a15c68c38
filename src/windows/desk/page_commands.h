#pragma once

// The pages' commands that act on the main window's page as a pointer and a keyboard would (the
// AI cursor, clicks, hovers, the element finder, key chords, scripts and frame messages) and that
// open the tool windows (console, settings, ports, profile).

#include <string>
#include <string_view>
#include <vector>

namespace td::windows {

// A key chord as "ctrl+shift+a" writes it: the key is the last "+"-separated part; a modifier is
// held when any part (the last included) is exactly its name.
struct KeyChord {
  std::string key;
  std::string code;  // "Key" and the key in upper case
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
};
KeyChord parse_key_chord(std::string_view keys);

// A settings section the window may jump to: not blank, ASCII letters, digits, "-", "." and "_".
bool valid_settings_section(std::string_view section);

}  // namespace td::windows
