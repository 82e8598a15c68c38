#pragma once

// Unloading the editor's page so that the editor saves, before the desktop session ends or the
// program exits for an update.

#include <boost/asio/awaitable.hpp>

namespace td::webview {

// Whether the editor's page answered the unload script (it then unloads 50 ms later).
boost::asio::awaitable<bool> unload_editor_page();

}  // namespace td::webview
