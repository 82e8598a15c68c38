#pragma once

// The Kimi tab restore: after each connection of the tab stream, Kimi tabs that came back empty
// reopen their conversation.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace td::ai {

// Runs to its end as a background task of one connection, with the extension's port.
boost::asio::awaitable<void> kimi_restore_after_connect(std::uint16_t port);

}  // namespace td::ai
