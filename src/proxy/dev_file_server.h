#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http_message.h"
#include "net/loopback_listen.h"
#include "proxy/router.h"

// The development file server: a local build of the application's pages on 127.0.0.1:1420 and
// [::1]:1420, with every path that names no file answered by index.html and "/api/" by the
// proxy's router. Only development builds start it: the build folder next to a packaged program
// may be anyone's. Requests pass the proxy's Host and Origin rule, and files carry the request's
// accepted Origin, never "*".

namespace td::proxy {

inline constexpr std::uint16_t kDevFileServerPort = 1420;

// The first of base/../../../build, base/../../build, base/../build, base/build and ./../build
// that holds an index.html, canonical where possible.
std::optional<std::filesystem::path> find_dev_build_dir(const std::filesystem::path& base);

// Logs the folder, binds 127.0.0.1:<port> and [::1]:<port> and answers the listeners, or logs why
// not (naming who holds the port).
std::optional<std::pair<net::LoopbackAcceptors, std::filesystem::path>> bind_dev_file_server(
    const std::filesystem::path& base, std::uint16_t port = kDevFileServerPort);

// Serves until an accept fails, which is logged ("Dev file server error: ..."). The API paths are
// answered by the proxy's router with `router` (the program's are the defaults).
boost::asio::awaitable<void> serve_dev_file_server(net::LoopbackAcceptors listener,
                                                   std::filesystem::path root, RouterOptions router = {});

// One request against the served folder (the request has passed the guard).
boost::asio::awaitable<net::Response> dev_file_answer(net::Request& request, const std::filesystem::path& root);

// In a development build: finds the folder next to the executable, binds and starts serving on
// the shared run time; true when it serves. Elsewhere: false, nothing bound.
bool start_dev_file_server(RouterOptions router = {});

}  // namespace td::proxy
