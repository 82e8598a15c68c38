#pragma once

// Pictures of the application's main window, taken through the window snapshot of the main web
// view (main_webview.h): the shell page's viewport as the engine renders it.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "webview/window/main_webview.h"

namespace td::webview {

// The PNG as standard base64, or why not: "window snapshot not available yet (no main window)"
// before the main web view exists (or without a snapshot to take), else the snapshot's own error
// text. The target names the surface a caller wants; there is one main web view, so every target
// gives the same picture. `take` is the main web view's snapshot unless a caller hands in another.
boost::asio::awaitable<std::expected<std::string, std::string>> capture_window_png_b64(
    std::string target, WindowSnapshotFn take = window_snapshot());

// The same picture written to the path (its folders created), byte for byte as the engine's
// encoder wrote it; "screenshot b64 decode: ..." or "write screenshot \"<path>\": ..." on failure.
boost::asio::awaitable<std::expected<void, std::string>> capture_window_png(std::string target,
                                                                            std::filesystem::path path,
                                                                            WindowSnapshotFn take = window_snapshot());

}  // namespace td::webview
