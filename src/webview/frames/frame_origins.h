#pragma once

#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

// Which origins the frames inside a web view's page come from. WebKitGTK does not say which frame
// asks for camera, microphone or location, so the permission policy needs to know whether the
// page holds a frame of another origin that could have asked.
//
// A script in every frame below the top (an isolated world, at document start: before the
// frame's own scripts can ask for anything) reports the frame's origin when its document appears
// or comes back from the back-forward cache, and reports it gone when the document is hidden or
// unloaded. A new page in the main frame starts the set over. All on the main thread.

namespace td::webview {

// The isolated script world of the reporting script and its message handler.
inline constexpr std::string_view kFrameOriginWorld = "tessaren-frame-origin";
inline constexpr std::string_view kFrameOriginHandler = "tessarenFrameOrigin";

// Installs the reporting script and the watch on one web view (main thread). A second call for
// the same web view installs nothing.
void watch_frame_origins(WebKitWebView* view);

// The origins of the frames below the current page's top document that reported and did not
// leave, one entry per frame ("null" for an opaque origin); empty for a web view not watched.
std::vector<std::string> subframe_origins(WebKitWebView* view);

}  // namespace td::webview
