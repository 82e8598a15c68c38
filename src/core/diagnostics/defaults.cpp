#include "core/diagnostics/diagnostics.h"

#include "base/log.h"
#include "base/module_info.h"

// The seams through which the launch and the control API reach the publisher and the captures of
// the library above (diagnostics/ops/); until the entry installs them they say "not available".

namespace td::diagnostics {

base::Slot<RuntimeIdentity>& runtime_identity() {
  // One install point for the whole process: entry/ installs the real runtime identity publisher here.
  static base::Slot<RuntimeIdentity> slot(base::unavailable, RuntimeIdentity{[](const std::string&) {
    base::log("[runtime-kv] publishing the runtime identity: {}", base::kNotAvailable);
    return false;
  }});
  return slot;
}
TD_LIST_SLOT(diagnostics, runtime_identity);

bool publish_runtime_identity(const std::string& version) { return runtime_identity().get()->publish(version); }

base::Slot<Screenshots>& screenshots() {
  // One install point for the whole process: entry/ installs the real screenshot taker here.
  static base::Slot<Screenshots> slot(
      base::unavailable,
      Screenshots{
          .capture = [](nlohmann::json) -> boost::asio::awaitable<ScreenshotTaken> {
            ScreenshotRefusal refusal{ScreenshotRefusalCode::no_screenshots,
                                      std::string("screenshots: ") + std::string(base::kNotAvailable)};
            co_return std::unexpected(std::move(refusal));
          },
          .selector_center =
              [](std::string) -> boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> {
            co_return std::unexpected(std::string("selector resolve failed: ") + std::string(base::kNotAvailable));
          },
          .flash = [](const std::string&, const std::string&) {},
          .window_png_b64 = [](std::string) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
            co_return std::unexpected(std::string("window capture: ") + std::string(base::kNotAvailable));
          },
      });
  return slot;
}
TD_LIST_SLOT(diagnostics, screenshots);

boost::asio::awaitable<nlohmann::json> do_screenshot_capture(nlohmann::json body) {
  auto screens = screenshots().get();
  ScreenshotTaken taken = co_await screens->capture(std::move(body));
  if (!taken) co_return taken.error().answer();
  co_return std::move(*taken);
}

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> resolve_shell_selector_center(
    std::string selector) {
  auto screens = screenshots().get();
  co_return co_await screens->selector_center(std::move(selector));
}

void emit_screenshot_flash(const std::string& target, const std::string& selector) {
  screenshots().get()->flash(target, selector);
}

boost::asio::awaitable<std::expected<std::string, std::string>> capture_window_png_b64(std::string hint) {
  auto screens = screenshots().get();
  co_return co_await screens->window_png_b64(std::move(hint));
}

void watch_link_keeps_front(const std::string&) {}

std::uint32_t minimize_wsl_welcome_windows() { return 0; }

}  // namespace td::diagnostics
