/*
 * Captures the window into a PNG file, cuts it down to one element when a selector is given, and
 * builds the answer to a screenshot request. screenshot_capture reads the request and picks the
 * file; td_capture writes the whole window there, asks the shell page for the element's box and
 * then overwrites the same file with the crop. If the box or the crop cannot be had, the
 * whole-window picture stays and still counts as a success. shell_selector_center puts a similar
 * question to the page but touches no file.
 */
#include "diagnostics/ops/screenshot.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/ai/app_events.h"
#include "base/base64.h"
#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/text.h"
#include "base/utf8.h"
#include "diagnostics/ops/scripts.h"
#include "shell/script_call.h"
#include "webview/capture/window_capture.h"
#include "webview/eval/context_eval.h"

namespace td::diagnostics {
namespace {

using nlohmann::json;
using Size = std::pair<std::uint32_t, std::uint32_t>;

constexpr std::string_view kScreenshotNote =
    "THE canonical TD screenshot endpoint. Full window: target=full|window. Region: pass a selector (e.g. "
    "selector=nav, .resource-bars) or target=vscode|<webview name>. b64:true returns the PNG inline as 'dataUrl'. "
    "silent:true suppresses the flash. (/shot + /capture/viewport are deprecated aliases of this.)";

// An empty target counts as the whole window too. In td_capture the answer only decides whether a
// log line says that the target is not cropped.
bool whole_window_target(std::string_view target) {
  return target.empty() || target == "td" || target == "full" || target == "shell" || target == "window";
}

// Clamped to 0..u32 max and truncated; NaN gives 0.
std::uint32_t pixels(double value) {
  // Written as a negation so that NaN, for which every comparison is false, also ends here.
  // Converting a double outside the target's range is undefined behaviour, so both ends are
  // settled before the cast.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

// The fallback stands in for a missing field or one that is not a string; an empty string that was
// sent is kept as it is.
std::string string_field(const json& body, const char* name, std::string fallback) {
  if (body.is_object()) {
    const auto it = body.find(name);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Only the literal true counts; 1 and "true" read as false.
bool true_field(const json& body, const char* name) {
  return body.is_object() && body.contains(name) && body[name] == json(true);
}

double number_or_zero(const json& box, const char* name) {
  const auto it = box.find(name);
  return it != box.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool positive_number(const json& box, const char* name) {
  const auto it = box.find(name);
  return it != box.end() && it->is_number() && it->get<double>() > 0;
}

// The value a shell-page script answered, parsed when it is JSON text; null otherwise.
json parsed_value(const json& value) {
  if (!value.is_string()) return nullptr;
  // The flags turn exceptions off and allow comments. Malformed text gives a discarded value,
  // which fails the callers' is_object test just as null does.
  return json::parse(value.get<std::string>(), nullptr, false, true);
}

std::expected<Size, std::string> size_from_file(const std::filesystem::path& path) {
  const auto bytes = base::read_text_file(path);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", base::debug_form(path), bytes.error()));
  return png_header_size(*bytes);
}

// Crops the whole-window file to the box; none when the crop did not happen (the file then keeps
// the whole window).
std::optional<Size> crop_file(const std::filesystem::path& path, const json& box) {
  const auto bytes = base::read_text_file(path);
  if (!bytes) return std::nullopt;
  const auto [width, height] = png_header_size(*bytes);
  // w, h and vw are read without a test, so the caller must have checked them with
  // positive_number. x and y may be absent and then count as 0.
  const shell::PixelRect rect = crop_rect(number_or_zero(box, "x"), number_or_zero(box, "y"),
                                          box["w"].get<double>(), box["h"].get<double>(), box["vw"].get<double>(),
                                          width, height);
  const auto cropped = shell::crop_image_file(path.string(), rect);
  // Both an error and an empty result mean that there is no crop; the file has not been touched at
  // this point.
  if (!cropped || !*cropped) return std::nullopt;
  if (!base::write_file_atomic(path, **cropped, 0644)) return std::nullopt;
  return png_header_size(**cropped);
}

}  // namespace

std::string screenshot_base(std::string_view name) {
  std::string base;
  std::size_t chars = 0;
  // The limit of 80 counts characters, and each gives exactly one output byte, so the name has at
  // most 80 bytes. Dots and slashes become "_", which keeps the file inside its directory: "../a
  // b" gives "___a_b".
  for (std::size_t at = 0; at < name.size() && chars < 80; ++chars) {
    const auto c = base::decode_utf8(name, at);
    const bool kept = (c.value >= 'a' && c.value <= 'z') || (c.value >= 'A' && c.value <= 'Z') ||
                      (c.value >= '0' && c.value <= '9') || c.value == '-';
    base += kept ? static_cast<char>(c.value) : '_';
    at += c.length > 0 ? c.length : 1;
  }
  return base.empty() ? "panel" : base;
}

std::pair<std::uint32_t, std::uint32_t> png_header_size(std::string_view bytes) {
  auto be32 = [&](std::size_t at) -> std::uint32_t {
    if (bytes.size() < at + 4) return 0;
    std::uint32_t value = 0;
    // The cast to unsigned char matters where char is signed: a byte above 0x7f would otherwise be
    // sign-extended and overwrite the higher bits. The bytes 00 00 07 80 give 1920.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  if (bytes.size() < 20) return {0, 0};
  // A PNG opens with an 8-byte signature, then the length and type of its first chunk, 4 bytes
  // each, so the width stands at 16 and the height at 20. With 20 to 23 bytes the height is
  // incomplete and reads as 0.
  return {be32(16), be32(20)};
}

shell::PixelRect crop_rect(double x, double y, double w, double h, double vw, std::uint32_t width,
                           std::uint32_t height) {
  // The box is in page units and the picture in pixels. A page 1280 wide in a picture 2560 wide
  // gives a scale of 2, so x 100 and w 300 become 200 and 600. The same factor serves the vertical
  // axis.
  const double scale = vw > 0 ? static_cast<double>(width) / vw : 1.0;
  // The left and top edges stay inside the picture, so an element past its edge gives a strip
  // one pixel wide at that edge rather than a cut outside the image.
  const std::uint32_t x0 = std::min(pixels(x * scale), width > 0 ? width - 1 : 0);
  const std::uint32_t y0 = std::min(pixels(y * scale), height > 0 ? height - 1 : 0);
  // The cut ends at the picture's edge: in that same picture x 1200 and w 200 ask for 400 pixels
  // from 2400, but only 160 are left. The test against `width` keeps the unsigned subtraction from
  // wrapping.
  std::uint32_t cut_w = std::min(x0 >= width ? 0 : width - x0, pixels(w * scale));
  std::uint32_t cut_h = std::min(y0 >= height ? 0 : height - y0, pixels(h * scale));
  // An element thinner than one pixel still gets a cut of one pixel, so the rectangle is never
  // empty.
  return {x0, y0, std::max<std::uint32_t>(cut_w, 1), std::max<std::uint32_t>(cut_h, 1)};
}

boost::asio::awaitable<std::expected<Size, std::string>> td_capture(const webview::FrameBus& frames, std::string target,
                                                                    std::string selector, std::filesystem::path path,
                                                                    bool) {
  // A selector made only of blanks counts as none.
  const bool has_selector = !base::trim(selector).empty();
  if (!has_selector && !whole_window_target(target)) {
    base::log("[screenshot] linux: target '{}' is not cropped yet (pass a selector), capturing the whole window",
              target);
  }
  // The capture comes before the page is asked, so a complete picture is on disk whatever happens
  // to the crop. A failure here ends the call with its error.
  const auto written = co_await webview::capture_window_png(target, path);
  if (!written) co_return std::unexpected(written.error());
  if (has_selector) {
    const std::string script = shell::script_call(box_probe_script(), json(selector));
    const auto outcome = co_await webview::cdp_eval_in_target(frames, base::get_runtime_ports(), "shell",
                                                              std::nullopt, std::nullopt, std::nullopt, script, false);
    // A failed evaluation is not an error of the capture; it falls through to the whole-window
    // size below, as an unusable box or a failed crop does.
    if (outcome) {
      const json box = parsed_value(outcome->value);
      const bool usable = box.is_object() && positive_number(box, "w") && positive_number(box, "h") &&
                          positive_number(box, "vw");
      if (!usable) {
        base::log("[screenshot] linux: selector '{}' not found in the main window; whole window kept", selector);
      } else if (auto cropped = crop_file(path, box)) {
        co_return *cropped;
      }
    }
  }
  // The size is read back from the file, so it describes the picture that was really written.
  co_return size_from_file(path);
}

// Frames and body are taken by value, so the coroutine owns them and the caller's copies may go
// away while it waits.
boost::asio::awaitable<ScreenshotTaken> screenshot_capture(webview::FrameBus frames, json body) {
  const std::string target = string_field(body, "target", "vscode");
  const std::string selector = string_field(body, "selector", "");
  // Without a name the target names the file, so unnamed shots of one target overwrite each other.
  const std::string name = string_field(body, "name", target);
  const std::filesystem::path path = base::dirs_path("shots") / (screenshot_base(name) + ".png");
  const bool silent = true_field(body, "silent");
  // For the log and the answers only, since JSON text must be valid UTF-8; the file itself is
  // opened through the unchanged path.
  const std::string shown_path = base::utf8_lossy(path.string());
  base::log("[screenshot] target={} sel='{}' -> {}", target, selector, base::debug_form(shown_path));
  const auto size = co_await td_capture(frames, target, selector, path, silent);
  if (!size) {
    co_return std::unexpected(ScreenshotRefusal{ScreenshotRefusalCode::capture_failed, size.error(),
                                                json{{"path", shown_path}, {"target", target}}});
  }
  json answer{{"_hints", {{"note", kScreenshotNote}, {"related", {"/targets", "/eval-in"}}}},
              {"height", size->second},
              {"ok", true},
              {"path", shown_path},
              {"target", target},
              {"width", size->first}};
  // The file is read again after any crop, so the inline picture matches the one on disk. If that
  // read fails, the answer is still ok and merely lacks "dataUrl".
  if (true_field(body, "b64")) {
    if (const auto bytes = base::read_text_file(path)) {
      answer["dataUrl"] = "data:image/png;base64," + base::base64_encode(*bytes);
    }
  }
  co_return answer;
}

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> shell_selector_center(
    webview::FrameBus frames, std::string selector) {
  const std::string script = shell::script_call(centre_probe_script(), json(selector));
  const auto outcome = co_await webview::cdp_eval_in_target(frames, base::get_runtime_ports(), "shell", std::nullopt,
                                                            std::nullopt, std::nullopt, script, false);
  if (!outcome) co_return std::unexpected("selector resolve failed: " + outcome.error());
  const json found = parsed_value(outcome->value);
  // The object test also catches the null or discarded value from parsed_value, on which value()
  // would throw.
  if (!found.is_object() || found.value("found", json()) != json(true)) {
    co_return std::unexpected(std::string(
        "selector matched no element in the main shell document (iframe/webview content is a different document, "
        "use /iframe-eval or the editor-control API for those)"));
  }
  // A missing or non-numeric side reads as 0, so it is refused here as well.
  if (number_or_zero(found, "w") <= 0 || number_or_zero(found, "h") <= 0) {
    co_return std::unexpected(std::string("selector matched an element with a zero-size rect (hidden or display:none)"));
  }
  // The point stays in the page's own units; the scaling to picture pixels done in crop_rect does
  // not apply here.
  co_return std::pair{number_or_zero(found, "x"), number_or_zero(found, "y")};
}

// Only announces the flash to the windows. screenshot_capture does not call it, so whoever wants
// the flash has to send it separately.
void screenshot_flash(const std::string& target, const std::string& selector) {
  // A window that cannot take the event drops it.
  (void)ai::emit_app_event("td-screenshot-flash", json{{"selector", selector}, {"target", target}});
}

}  // namespace td::diagnostics
