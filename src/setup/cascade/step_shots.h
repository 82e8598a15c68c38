#pragma once

// The per-step screenshots of set-up: while screenshot mode is on, each step that succeeded (and
// each stage of the workspace reset) leaves a picture of the main window in "setup-shots", with
// a second one of the editor frame where the engine can give one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::setup {

// The pictures a shot is made of; entry/services.cpp puts the web view's captures here. Until
// then both answer "not available in this build".
struct ShotCaptures {
  // The main window as PNG at the path; the filter names the page the caller means.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string filter,
                                                                         std::filesystem::path path)>
      window_png;
  struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  // The editor frame of the page matching the filter, as PNG at the path.
  std::function<boost::asio::awaitable<std::expected<Size, std::string>>(std::string filter,
                                                                         std::filesystem::path path)>
      editor_frame_png;
};
base::Slot<ShotCaptures>& shot_captures();

// The page settles before its picture; each capture has its own limit.
struct StepShotTiming {
  std::chrono::milliseconds settle{1200};
  std::chrono::milliseconds window_limit{8000};
  std::chrono::milliseconds editor_frame_limit{20000};
};

// "setup-shots/07_<id>_<status>.png" and its "..._vscode.png" twin (the index padded to two
// digits, never cut).
std::string step_shot_name(std::uint32_t index, std::string_view id, std::string_view status);
std::string editor_frame_shot_name(std::uint32_t index, std::string_view id, std::string_view status);

// Takes the window shot (announcing it with "td-screenshot-flash") and then the editor-frame shot
// when screenshot mode is on; returns at once when it is off. Failures are logged, never raised.
// The settle pause goes by the clock.
boost::asio::awaitable<void> capture_step_shot(shell::AppHandle app, std::uint32_t index, std::string id,
                                               std::string status, StepShotTiming timing, base::Clock& clock);

}  // namespace td::setup
