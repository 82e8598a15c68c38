#include "control/route_rows.h"

// Screenshots, viewport capture, native recording and the annotate tool.

namespace td::control::routes {

void register_capture_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Screenshots & Recording", {
      {keys::kPostAnnotate, &kAnnotate, "Open the annotate tool over the desktop or the window."},
      {keys::kGetAnnotateHotkey, &kAnnotate, "Whether the annotate shortcut is registered."},
      {keys::kPostAnnotateHotkey, &kAnnotate, "Register or remove the annotate shortcut."},
      {keys::kGetCaptureAvailability, &kCapture,
       "Whether screen capture is free to use now.", nullptr,
       {62, "public", "",
        "Whether screen capture is free to use now, and which way of capturing is recommended."}},
      {keys::kGetCaptureViewport, &kCapture, "Capture the main window as an image."},
      {keys::kGetRecordingNativeCapabilities, &kCapture,
       "What native screen recording can do here.", nullptr,
       {57, "public", "",
        "What native screen recording can do here."}},
      {keys::kPostRecordingNativeReset, &kCapture},
      {keys::kGetRecordingNativeSources, &kCapture,
       "The sources native recording can capture.", nullptr,
       {58, "public", "",
        "The screens and windows native recording can capture."}},
      {keys::kPostRecordingNativeStart, &kCapture,
       "Start a native screen recording.", nullptr,
       {59, "public",
        "source string; engine string; cursor boolean; border boolean; codec string; container string; fps number; "
        "mic boolean; maxSeconds number; reason string",
        "Start a native screen recording of a screen or window."}},
      {keys::kGetRecordingNativeStatus, &kCapture,
       "Whether a native recording runs.", nullptr,
       {61, "public", "",
        "Whether a native recording runs, and for how long."}},
      {keys::kPostRecordingNativeStop, &kCapture,
       "Stop the native screen recording.", nullptr,
       {60, "public", "",
        "Stop the native screen recording and answer its file."}},
      {keys::kPostScreenshot, &kCapture, "Take a screenshot of the application or the desktop."},
      {keys::kPostShot, &kCapture},
  });
}

}  // namespace td::control::routes
