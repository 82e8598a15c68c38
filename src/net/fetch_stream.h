#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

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

struct StartedFetch {
  // The final answer's head, when it came.
  std::optional<ResponseHead> head;
  // Why there is no head.
  std::optional<HttpFailure> failure;
  // The body after the head; its error names a transfer that failed part way or a body over
  // the limit. Destroying it stops the transfer.
  std::shared_ptr<BodyStream> body;
};

// Starts `request` on `threads` (the blocking pool when none; its own on_head and on_body are
// replaced) and answers once the head is in or the transfer ended without one. `hold` stays alive
// until the transfer has ended, whenever the caller lets go: what the transfer's thread counts
// against (a turn of a limited number). The request's timeout also bounds how long the transfer
// waits for a slow reader.
boost::asio::awaitable<StartedFetch> start_fetch_stream(std::string name, HttpRequest request,
                                                        FetchStreamLimits limits, std::shared_ptr<void> hold = {},
                                                        boost::asio::thread_pool* threads = nullptr);

}  // namespace td::net
