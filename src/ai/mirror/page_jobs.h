#pragma once

// The editor-page jobs each connection of the tab stream starts, and the Codex warm-up request.

#include <boost/asio/awaitable.hpp>

namespace td::ai {

// Asks the editor page to keep its browser storage from being evicted.
boost::asio::awaitable<void> request_persistent_storage();
// Closes the Explorer side bar the editor reopens by itself after a (re)load.
boost::asio::awaitable<void> explorer_guard();
// Asks the extension to warm the background Codex tabs after its host restarted.
boost::asio::awaitable<void> codex_warm_up_request();

}  // namespace td::ai
