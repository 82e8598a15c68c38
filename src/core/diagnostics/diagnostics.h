#pragma once

// What the rest of the program calls of runtime identity and diagnostics: the instance id, the
// runtime record published to the user's cloud settings, the main window's screenshots for the
// control API, and the two platform no-ops. The publisher and the captures live in the library
// above the web views, the workspace and the cloud (diagnostics/ops/), installed by the entry.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/coded_refusal.h"
#include "base/slot.h"

namespace td::diagnostics {

// This process's instance id: "td-", the process id, "-", and the start's nanoseconds since the
// Unix epoch in lower-case hexadecimal; made on first use, the same for every call.
std::string instance_id();

// One attempt at publishing this instance's control address in the user's cloud settings; true
// when the cloud accepted it. Logs its own outcome. Blocks (up to twice the request's 10 s).
bool publish_runtime_identity(const std::string& version);
struct RuntimeIdentity {
  std::function<bool(const std::string& version)> publish;
};
base::Slot<RuntimeIdentity>& runtime_identity();

// Why no screenshot was taken, as a value with a code; its answer carries the path and target
// asked for when there were any.
enum class ScreenshotRefusalCode {
  no_screenshots,  // this build takes no screenshots
  capture_failed,  // the window could not be captured into the file
};
using ScreenshotRefusal = base::CodedRefusal<ScreenshotRefusalCode>;
using ScreenshotTaken = std::expected<nlohmann::json, ScreenshotRefusal>;

// The main window's screenshot for the request body (JSON) or why none was taken, the centre of
// a selector's element in the shell page (CSS pixels) for the AI cursor, and the flash event the
// viewport capture sends.
struct Screenshots {
  std::function<boost::asio::awaitable<ScreenshotTaken>(nlohmann::json body)> capture;
  std::function<boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>>(std::string selector)>
      selector_center;
  std::function<void(const std::string& target, const std::string& selector)> flash;
  // The main window as a base64 PNG for a page-target hint, or why not.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string hint)> window_png_b64;
};
base::Slot<Screenshots>& screenshots();

// POST /screenshot's answer for the request body: the screenshot, or its refusal as the answer.
boost::asio::awaitable<nlohmann::json> do_screenshot_capture(nlohmann::json body);
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> resolve_shell_selector_center(
    std::string selector);
void emit_screenshot_flash(const std::string& target, const std::string& selector);
boost::asio::awaitable<std::expected<std::string, std::string>> capture_window_png_b64(std::string hint);

// Keeping an opened link's window in front: nothing on this desktop does that, so the link is
// taken and nothing happens.
void watch_link_keeps_front(const std::string& link);
// Welcome windows of the workspace's own installer: there are none here, so always 0.
std::uint32_t minimize_wsl_welcome_windows();

}  // namespace td::diagnostics
