#pragma once

// Putting pictures and texts on the desktop's CLIPBOARD selection. A picture is offered by a
// clipboard holder: a helper run of this program ("--clipboard-hold") started as a transient user
// unit (or as a detached process), which keeps serving it after the annotate tool is gone; the
// offer is confirmed by another helper run ("--clipboard-check") that lists what the clipboard
// offers. When neither works the program offers the picture itself, with wl-copy and xclip.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "shell/app_shell.h"

namespace td::desktop::parts {

// The X display the helper runs talk to, and its authority file when one is known.
struct XEnv {
  std::string display;
  std::optional<std::string> authority;
};

// The display choice: DISPLAY when set and not blank (unchanged), else ":" and the smallest number
// N among the socket names "XN".
std::optional<std::string> x_display_from(std::optional<std::string_view> display,
                                          std::span<const std::string> socket_names);
// Reads the environment, the X socket folder and the runtime folder (GNOME's XWayland authority).
std::optional<XEnv> x_env();

// "file://" and the path's bytes, every byte but letters, digits and "-./_~" as %XX.
std::string file_uri(std::string_view path);

// The program's own file for the helper runs: APPIMAGE when set, else the running executable.
std::string self_exe();

// The --clipboard-check run's text when the clipboard offers image/png (up to 10 tries, 300 ms
// apart, on the clock); none otherwise.
std::optional<std::string> read_back(const std::optional<XEnv>& env, base::Clock& clock);

// The picture on the clipboard, saved first as annotations/clipboard-<ms>.png. Blocking: never on
// the main thread. The read-back waits and the holder's reaping go by the clock.
std::expected<void, std::string> clipboard_set_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height, base::Clock& clock);

// The text on the clipboard, confirmed by reading it back (at most 5 s). Any thread.
std::expected<void, std::string> clipboard_set_text(std::string_view text);

// The helper runs --clipboard-hold FILE and --clipboard-check: the exit status.
int clipboard_helper_main(std::span<const std::string> args);

// The application handle the in-process offer needs; set once by the annotate tool's start.
void remember_app(const shell::AppHandle& app);
shell::AppHandle remembered_app();

// The waits of the picture route, shorter in tests.
}  // namespace td::desktop::parts
