#pragma once

// The standalone browser windows: a native window of the shell whose web view is the 44-pixel
// chrome bar, with one web view per tab below it (only the active one shown), the tab registry
// kept informed of every tab's address and title, and the navigation actions of the chrome bar.
// Main thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app_shell.h"

namespace td::windows {

struct TbwSize {
  double width = 1360;
  double height = 900;
};

// The inner size a new window gets: the asked one (or the default), each side at most 92 % of the
// monitor's logical width and 88 % of its height.
TbwSize clamp_tbw_size(TbwSize asked, std::optional<TbwSize> monitor);

// Whether the shell may take the label: letters, digits, "-", "/", ":" and "_".
bool valid_window_label(std::string_view label);

// {"ok": true, "label", "title"}, or the failure.
std::expected<nlohmann::json, std::string> build_tbw_window_opts(const shell::AppHandle& app, const std::string& url,
                                                                std::optional<std::string> label, bool chromeless,
                                                                std::optional<std::string> title,
                                                                std::optional<TbwSize> size);

// Installs the window events' handlers and the window commands into td_windows' slots.
void install_tbw_windows();

}  // namespace td::windows
