#pragma once

// Desktop entries the program writes for the user (its link handler, its start at login).

#include <filesystem>
#include <string>
#include <string_view>

namespace td::shell {

// One argument of a desktop entry's Exec line, quoted as the desktop entry rules ask.
std::string exec_quote(std::string_view arg);

// A value as a desktop entry file holds it when written as text (its backslashes doubled); the
// key-file library does this itself when it writes.
std::string desktop_entry_value(std::string_view value);

// The user's XDG autostart folder: "autostart" in XDG_CONFIG_HOME, else in ~/.config, else in ".".
std::filesystem::path autostart_dir();

// Start at login: writes this program's autostart entry ("<identifier>.desktop") when on, removes
// it when off; an older entry under the program's name goes either way. Reports through the log.
void linux_autostart_apply(bool on);

}  // namespace td::shell
