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
  co_return ok_json(co_await diagnostics::do_screenshot_capture(body->is_object() ? *body : json::object()));
}

// The main window inline. The capture keeps its file under "shots/" like any screenshot.
boost::asio::awaitable<DispatchResult> get_capture_viewport(RouteCall&) {
  json request{{"b64", true}, {"name", std::string("viewport")}, {"silent", true}, {"target", std::string("full")}};
  json shot = co_await diagnostics::do_screenshot_capture(std::move(request));
  if (shot.is_object() && shot.value("ok", false) && shot.contains("dataUrl") && shot["dataUrl"].is_string() &&
      shot["dataUrl"].get_ref<const std::string&>().size() > std::string_view("data:image/png;base64,").size()) {
    diagnostics::emit_screenshot_flash(std::string("full"), std::string());
    co_return ok_json({{"dataUrl", shot["dataUrl"]}, {"ok", true}});
  }
  std::string error("capture returned no data");
  if (shot.is_object() && shot.contains("error") && shot["error"].is_string()) error = shot["error"].get<std::string>();
  co_return ok_json({{"error", error}, {"ok", false}});
}

}  // namespace

void install_capture_routes() {
  install_route_handlers({
      {keys::kPostRecordingNativeStart, &refuse_recording},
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
