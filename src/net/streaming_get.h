#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/tasks.h"

// A GET on a loopback port whose body is read as it arrives and may never end (an event stream):
// the head within a limit, then each read of the body within its own limit. Runs on the calling
// coroutine's executor; one reader at a time.

namespace td::net {

class StreamingGet {
 public:
  struct Head {
    int status = 0;
  };
  // What one wait for the body brought.
  struct Read {
    enum class Kind {
      bytes,   // bytes arrived (the body's, possibly none when only chunk framing came)
      silent,  // the wait passed without a byte
      ended,   // the body ended or the connection failed; `why` says which
    };
    Kind kind = Kind::silent;
    std::string bytes;
    std::string why;
  };

  StreamingGet();
  ~StreamingGet();
  StreamingGet(StreamingGet&&) noexcept;
  StreamingGet& operator=(StreamingGet&&) noexcept;

  struct OpenFailure {
    bool no_client = false;  // not even a socket could be made
    std::string text;        // "timed out", or the transport's words
  };

  // Connects to 127.0.0.1:port and sends the GET; the answer's head within `head_limit`.
  boost::asio::awaitable<std::expected<Head, OpenFailure>> open(std::uint16_t port, std::string target,
                                                                base::Duration head_limit);
  // The next body bytes, waiting at most `limit` for them.
  boost::asio::awaitable<Read> next(base::Duration limit);
  void close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace td::net
