#pragma once

// The control API's screenshots of the main window: whole, or cropped to one element of the shell
// page, written under "shots/" in the data folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/diagnostics.h"
#include "shell/images.h"
#include "webview/eval/frame_eval.h"

namespace td::diagnostics {

// The file's base from a name: its first 80 characters, each one other than an ASCII letter,
// digit or "-" one "_"; "panel" when nothing is left.
std::string screenshot_base(std::string_view name);

// Width and height from a PNG's header; 0 for what a short file lacks.
std::pair<std::uint32_t, std::uint32_t> png_header_size(std::string_view bytes);

// The pixels of an element's box (CSS pixels, viewport width vw) in a W by H picture: never
// outside the picture and at least one pixel each way.
shell::PixelRect crop_rect(double x, double y, double w, double h, double vw, std::uint32_t width,
                           std::uint32_t height);

// The window into the file, cropped to the selector's element when one is given and found (its box
// asked of the shell page over `frames`, which outlives the call): the picture's size, or the
// capture's error.
boost::asio::awaitable<std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string>> td_capture(
    const webview::FrameBus& frames, std::string target, std::string selector, std::filesystem::path path, bool silent);

// The screenshot POST /screenshot asks for with the request body, or why it was not taken; the
// shell page is reached over `frames`, which the capture keeps for as long as it runs.
boost::asio::awaitable<ScreenshotTaken> screenshot_capture(webview::FrameBus frames, nlohmann::json body);

// The centre of the selector's element in the shell page, asked over `frames` (kept while it runs).
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> shell_selector_center(
    webview::FrameBus frames, std::string selector);

void screenshot_flash(const std::string& target, const std::string& selector);

}  // namespace td::diagnostics
