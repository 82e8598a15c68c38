#pragma once

// The pages' commands that act on the main window's page as a pointer and a keyboard would (the
// AI cursor, clicks, hovers, the element finder, key chords, scripts and frame messages) and that
// open the tool windows (console, settings, ports, profile).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/app_shell.h"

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

// The commands (td_windows' page_commands()): those answered at once, and those that run as tasks.
std::expected<nlohmann::json, std::string> answer_page_command(std::string_view name, const nlohmann::json& args,
                                                               const shell::AppHandle& app);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_page_command(std::string name,
                                                                                   nlohmann::json args,
                                                                                   shell::AppHandle app);

}  // namespace td::windows
