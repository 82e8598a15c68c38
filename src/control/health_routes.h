#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/route_table.h"

// GET /health, /buildinfo, /cdp-info, /console and /logs/tail: whether the control API is up,
// which build runs, where the debugging port would be, and the log read incrementally.

namespace td::control::routes {

boost::asio::awaitable<DispatchResult> get_health(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_buildinfo(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_cdp_info(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_console(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_logs_tail(RouteCall& call);

// Bytes of a log file from an offset on.
struct LogTail {
  std::uint64_t offset = 0;  // where the next read starts: the file's size when it was read
  std::uint64_t size = 0;    // the file's size when it was read
  std::string data;
};

// Without an offset in 1..size, the last window_bytes of the file; at most cap_bytes in one
// answer (a character the cap splits is replaced in the JSON answer); the offset is the size
// either way. A file that cannot be opened answers empty with offset and size 0.
LogTail read_log_tail(const std::filesystem::path& file, std::optional<std::uint64_t> offset,
                      std::uint64_t window_bytes = 65'536, std::uint64_t cap_bytes = 262'144);

}  // namespace td::control::routes
