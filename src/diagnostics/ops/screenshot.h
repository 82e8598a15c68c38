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

// The window into the file, cropped to the selector's element when one is given and found:
// the picture's size, or the capture's error.
boost::asio::awaitable<std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string>> td_capture(
    std::string target, std::string selector, std::filesystem::path path, bool silent);

// The screenshot POST /screenshot asks for with the request body, or why it was not taken.
boost::asio::awaitable<ScreenshotTaken> screenshot_capture(nlohmann::json body);

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> shell_selector_center(
    std::string selector);

void screenshot_flash(const std::string& target, const std::string& selector);

}  // namespace td::diagnostics
