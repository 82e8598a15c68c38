#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.h"
#include "net/body_stream.h"
#include "net/http_client.h"

// One outgoing request whose answer's body is passed on as it arrives (a relay): the transfer
// runs on the blocking pool, and at most `buffer_bytes` of its body wait between it and the
// reader. A reader that falls behind holds the transfer up rather than letting the body pile up
// in memory; one that goes away (its BodyStream destroyed) stops it.

namespace td::net {

struct FetchStreamLimits {
  // Body bytes held between the transfer and the reader.
  std::size_t buffer_bytes = 256 * 1024;
  // A longer body ends the transfer there and the stream with an error.
  std::size_t body_limit = 32 * 1024 * 1024;
};

// Where a request body comes from when it is relayed as it arrives (the caller's own request's):
// each call gives the next piece, an empty one at the end, an error when it cannot be read.
using BodyPieces = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

struct StartedFetch {
  // The final answer's head, when it came.
  std::optional<ResponseHead> head;
  // Why there is no head.
  std::optional<HttpFailure> failure;
  // When there is no head because the request body could not be read (its pieces' error, or that
  // they stopped coming within the request's time limit): what failed. The transfer was stopped
  // before the body's end went out.
  std::optional<std::string> request_body_error;
  // The body after the head; its error names a transfer that failed part way or a body over
  // the limit. Destroying it stops the transfer.
  std::shared_ptr<BodyStream> body;
};

// Starts `request` on `threads` (the blocking pool when none; its own on_head and on_body are
// replaced) and answers once the head is in or the transfer ended without one. `hold` stays alive
// until the transfer has ended, whenever the caller lets go: what the transfer's thread counts
// against (a turn of a limited number). The request's timeout also bounds how long the transfer
// waits for a slow reader, and for the caller's body: that wait is kept on `clock`, which lives as
// long as the transfer (the program's, which libcurl's own limits run on too).
//
// With `request_body`, the request's body is taken from it while the transfer sends it (in place
// of the request's own body and read_body; body_length as the request names it): the caller's
// coroutine reads the next piece only while fewer than `buffer_bytes` wait for the transfer, so a
// body of any length holds no more than that and a piece. Reading stops, the rest left unread,
// once the transfer no longer takes it: it ended, it was abandoned, or an answer of 300 or more
// came first (the transfer then stops sending). The call answers only when reading has stopped.
boost::asio::awaitable<StartedFetch> start_fetch_stream(std::string name, const base::Clock& clock,
                                                        HttpRequest request, FetchStreamLimits limits,
                                                        std::shared_ptr<void> hold = {},
                                                        boost::asio::thread_pool* threads = nullptr,
                                                        BodyPieces request_body = {});

}  // namespace td::net
