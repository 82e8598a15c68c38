#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/dispatch.h"
#include "net/http_message.h"

// The front door's "/gallery/..." family: the proxy to the editor's extension gallery. Not in
// this build yet: every request gets a 404 that says so.

namespace td::control {

boost::asio::awaitable<DispatchResult> gallery_proxy(std::string method, std::string path, std::string query,
                                                     net::Request request);

}  // namespace td::control
