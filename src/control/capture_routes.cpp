#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/process_stores.h"
#include "control/answers.h"
#include "control/capture_routes.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "control/route_keys.h"
#include "core/diagnostics/diagnostics.h"
#include "shell/origins.h"

// The screenshot, viewport and native recording routes. This desktop has no native recording:
// those routes answer a fixed refusal or the idle state, and nothing contends with a capture.

namespace td::control {

using nlohmann::json;

json recording_refusal() { return {{"error", "native recording is not available on Linux"}, {"ok", false}}; }

json recording_idle() { return {{"ok", true}, {"recording", false}}; }

json capture_availability_json() {
  return {{"_hint", "Native recording is not available on Linux, so there is no capture-pipeline contention."},
          {"ok", true},
          {"recommended", "any"},
          {"recording", {{"active", false}}}};
}

namespace {

boost::asio::awaitable<DispatchResult> refuse_recording(RouteCall&) { co_return ok_json(recording_refusal()); }

// Stopping or resetting lets every window a recording had sped up go back to its own pace.
boost::asio::awaitable<DispatchResult> end_recording(RouteCall&) {
  (void)base::tbw_speed({{"on", false}, {"op", "recording"}});
  co_return ok_json(recording_refusal());
}

boost::asio::awaitable<DispatchResult> get_recording_status(RouteCall&) { co_return ok_json(recording_idle()); }

boost::asio::awaitable<DispatchResult> get_capture_availability(RouteCall&) {
  co_return ok_json(capture_availability_json());
}

std::string text_member(const json& body, const char* key, std::string fallback) {
  if (body.is_object() && body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
  return fallback;
}

boost::asio::awaitable<DispatchResult> post_screenshot(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string caller = readers::header_text(call.request.header("x-velk-caller-thread")).value_or("?");
  const bool silent = body->is_object() && body->contains("silent") && (*body)["silent"] == true;
  base::log("[screenshot] requested by caller '{}': target={} selector='{}' silent={}", caller,
            text_member(*body, "target", "full"), text_member(*body, "selector", ""), silent);
  // Made before the await: g++ 12 destroys both arms' temporaries of a conditional inside a co_await.
  json asked = body->is_object() ? *body : json::object();
  co_return ok_json(co_await diagnostics::do_screenshot_capture(std::move(asked)));
}

// The main window inline, asked for with each page-target hint in turn: the host of the
// application's own pages, the development server's port, "localhost" and any page.
boost::asio::awaitable<DispatchResult> get_capture_viewport(RouteCall&) {
  const std::string hints[] = {std::string(shell::kAppPageHost), "1420", "localhost", ""};
  std::optional<std::string> error;
  for (const std::string& hint : hints) {
    auto png = co_await diagnostics::capture_window_png_b64(hint);
    if (!png) {
      error = png.error();
      continue;
    }
    if (png->empty()) continue;
    diagnostics::emit_screenshot_flash(std::string("full"), std::string());
    co_return ok_json({{"dataUrl", "data:image/png;base64," + *png}, {"ok", true}});
  }
  co_return ok_json({{"error", error.value_or("capture returned no data")}, {"ok", false}});
}

// A window named as the source runs at full speed while it is recorded; the start itself has no
// recording pipeline here and answers its refusal with status 200, so the speed-up is not undone.
boost::asio::awaitable<DispatchResult> start_recording(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string source = text_member(*body, "source", "");
  if (source.starts_with("window:")) (void)base::tbw_speed({{"on", true}, {"op", "recording"}, {"source", source}});
  co_return ok_json(recording_refusal());
}

}  // namespace

void install_capture_routes() {
  install_route_handlers({
      {keys::kPostRecordingNativeStart, &start_recording},
      {keys::kPostRecordingNativeStop, &end_recording},
      {keys::kPostRecordingNativeReset, &end_recording},
      {keys::kGetRecordingNativeCapabilities, &refuse_recording},
      {keys::kGetRecordingNativeSources, &refuse_recording},
      {keys::kGetRecordingNativeStatus, &get_recording_status},
      {keys::kGetCaptureAvailability, &get_capture_availability},
      {keys::kGetCaptureViewport, &get_capture_viewport},
      {keys::kPostScreenshot, &post_screenshot},
      {keys::kPostShot, &post_screenshot},
  });
}

}  // namespace td::control
