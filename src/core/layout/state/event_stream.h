#pragma once

// The server-sent event stream the editor page keeps open to the layout API, and the broadcasts
// every route uses. Each record is compact JSON, members in byte order, framed as one "data:"
// line and a blank line; a new connection first gets {"connectionId":"td-local","type":"connected"},
// then a heartbeat at once and one every EventStreamOptions::heartbeat.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "net/http_message.h"

namespace td::layout {

// The record to every connected page.
void broadcast_event(const nlohmann::json& value);

// Moves the revision on, schedules the save `save_delay` after this change (unless a later one
// comes) and sends {"rev", "source", "type": "workspace_updated"}.
void broadcast_workspace_updated_from(const std::optional<std::string>& source, std::chrono::milliseconds save_delay);
void broadcast_workspace_updated(std::chrono::milliseconds save_delay);
// The second half of that, for a change whose revision was moved on under the document's lock
// (a replace of the whole layout): the save and the record for revision `rev`.
void announce_workspace_updated(std::uint64_t rev, const std::optional<std::string>& source,
                                std::chrono::milliseconds save_delay);

// Event streams open now.
std::size_t event_clients();

struct EventStreamOptions {
  // Every event stream sends a heartbeat at once and then this often.
  std::chrono::milliseconds heartbeat{15'000};
  // Longest one record may take to reach an event stream's client; a client that reads nothing
  // for this long is let go.
  std::chrono::milliseconds write_limit{120'000};
};

// Serves one connection handed over by the HTTP server: the answer head (200, text/event-stream,
// no-cache, then `headers`), then records until the client goes away, its heartbeats timed on
// `clock`. Ends with the connection.
boost::asio::awaitable<void> serve_event_stream(net::Upgraded connection, net::Headers headers, base::Clock& clock,
                                                EventStreamOptions options = {});

}  // namespace td::layout
