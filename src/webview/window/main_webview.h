#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>


namespace td::shell {
class Window;
}

// The main web view (the one labelled "td"): recorded once, with a snapshot of what it shows;
// the end of its web process goes to recover_main_web_process (supervision/supervision.h), which the
// set-up of every web view connects to it.

namespace td::webview {

// Records the first "td" web view; later calls do nothing while the recorded one's window is open.
// Whether this call recorded it. Main thread.
bool set_main_webview(std::shared_ptr<shell::Window> window);
std::shared_ptr<shell::Window> main_webview();

// The PNG of the main web view's visible region as standard base64, or an error text ("no main
// webview", "snapshot timed out", "snapshot dropped", "snapshot: ...", "png: ..."), within 15 s.
boost::asio::awaitable<std::expected<std::string, std::string>> snapshot_fn();
boost::asio::awaitable<std::expected<std::string, std::string>> snapshot_main_webview(std::chrono::milliseconds limit);

// A snapshot the window capture takes (capture/window_capture.h).
using WindowSnapshotFn = boost::asio::awaitable<std::expected<std::string, std::string>> (*)();

// The window snapshot: none until set_main_webview records the main web view, snapshot_fn after
// (the window capture then says "window snapshot not available yet (no main window)").
WindowSnapshotFn window_snapshot();

}  // namespace td::webview
