#include "layout/api/capture_busy.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/layout/tree/layout_tree.h"

namespace td::layout {

using nlohmann::json;

std::optional<std::string> active_recording_marker(std::chrono::system_clock::time_point now) {
  const char* appdata = std::getenv("APPDATA");
  // An empty APPDATA would name a marker relative to whatever the current directory is.
  if (appdata == nullptr || *appdata == '\0') return std::nullopt;
  std::ifstream file(std::filesystem::path(appdata) / "tessaren-desktop" / "recording-active.json", std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  const json marker = parse_layout_json(text.str());
  if (marker.is_discarded()) return std::nullopt;
  if (const json* expires = member_of(marker, "expires_at"); expires && expires->is_number_unsigned()) {
    const auto at = expires->get<std::uint64_t>();
    const auto since_epoch = now.time_since_epoch();
    if (at != 0 && since_epoch.count() >= 0 &&
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()) >= at) {
      return std::nullopt;
    }
  }
  const json* source = member_of(marker, "source");
  return source && source->is_string() ? source->get<std::string>() : std::string("a native recording");
}

ApiAnswer capture_busy_body(std::string_view source, std::string_view scope) {
  json alternatives = json::array({
      {{"method", "cdp"},
       {"endpoint", "POST /screenshot"},
       {"reliability", "high"},
       {"note", "TD WEBVIEW via CDP (target:full|vscode|shell|<webview>, or a selector). Coexists with a recording — "
                "the most reliable choice."}},
      {{"method", "vd_window"},
       {"via", "velk-bridge-cli desktop_screenshot_window {hwnd}"},
       {"reliability", "high"},
       {"note", "OS PrintWindow capture of a specific window (incl. the TD window). Independent of the recording."}},
      {{"method", "vd_screen"},
       {"via", "velk-bridge-cli desktop_screenshot_screen"},
       {"reliability", "medium"},
       {"note", "OS GDI full-desktop capture. Generally coexists with the WGC/DXGI recording; can be intermittent "
                "under heavy contention."}},
      {{"method", "vrix"},
       {"via", "velk-bridge-cli browser_screenshot {sessionId}"},
       {"reliability", "high"},
       {"note", "Screenshot content in a vrix browser window — separate Chrome, fully independent of TD's recording "
                "(also has its own recording)."}},
  });
  return ok_answer({
      {"_hint", fmt::format("'{}' via the velk-cli SSE bridge is unreliable while a recording runs — DON'T retry it. "
                            "Use a coexisting method: (1) POST /screenshot for the TD webview (best), (2) "
                            "velk-bridge-cli desktop_screenshot_window/{{hwnd}} or desktop_screenshot_screen for "
                            "OS-level shots, (3) velk-bridge-cli browser_screenshot for vrix content. GET "
                            "/capture/availability lists them all.",
                            scope)},
      {"alternatives", std::move(alternatives)},
      {"error", "capture_busy"},
      {"ok", false},
      {"reason", fmt::format("a native recording is active (source: {}); the velk-cli SSE capture path is unreliable "
                             "under it",
                             source)},
      {"retry_after_ms", 1500},
  });
}

}  // namespace td::layout
