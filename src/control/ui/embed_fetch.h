#pragma once

// The limits of the web-view routes' fetches of outside pages (GET /webview-can-embed and GET
// /webview-proxy), and the turns those fetches take.
//
// Any web page can send the user's browser to these routes, so what one fetch may cost is
// bounded: a few run at once (each holds a thread of the blocking pool that every other route
// shares), a few more wait a while for their turn, the rest are answered 503 at once; every fetch
// has a connect and a total limit; a proxied body streams through a small buffer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"

namespace td::control::ui {

struct EmbedFetchSettings {
  // Fetches running at once, both routes together.
  std::size_t running = 4;
  // Callers waiting for a turn; one more is answered at once.
  std::size_t waiting = 32;
  // The longest wait for a turn.
  std::chrono::milliseconds turn_wait{5'000};
  std::chrono::milliseconds connect_limit{4'000};
  std::chrono::milliseconds check_limit{6'000};
  std::chrono::milliseconds proxy_limit{8'000};
  // A proxied body longer than this is not passed on whole.
  std::size_t proxy_body_limit = 32 * 1024 * 1024;
  // Bytes of a proxied body held between the fetch and the client.
  std::size_t stream_buffer = 256 * 1024;
  // Ports of 127.0.0.1 a test's fixture server listens on, reachable in spite of the address
  // rule (loopback, private and our own addresses are refused). Empty in the program.
  std::vector<std::uint16_t> fixture_ports;
};
base::Slot<EmbedFetchSettings>& embed_fetch_settings();

// One turn to fetch; released when the last copy goes.
using FetchTurn = std::shared_ptr<void>;

// A turn, waiting at most turn_wait for one; none when too many wait already or the wait ran out.
boost::asio::awaitable<FetchTurn> take_fetch_turn();

// Fetches holding a turn now (tests and diagnostics).
std::size_t fetch_turns_held();

}  // namespace td::control::ui
