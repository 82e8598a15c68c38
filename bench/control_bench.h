#pragma once

// The control server as the benchmarks run it (on a port of their choice, 0 for any, with no
// discovery and no recording marker), and a plain loopback client socket for timing requests
// without a client library in the way.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "control/control_start.h"

namespace td::bench {

// Ends the benchmark when the server cannot start: nothing else could be measured.
inline std::unique_ptr<td::control::ControlServer> start_control(std::uint16_t port = 0,
                                                                 td::control::SharedApp app = nullptr) {
  td::control::ControlStartOptions options;
  options.server.port = port;
  options.server.discovery.candidates = {};
  options.server.recording_marker = "/nonexistent/recording-active.json";
  auto server = td::control::start_control_server(app, std::move(options));
  if (!server) {
    std::fprintf(stderr, "control server: %s\n", server.error().c_str());
    std::exit(1);
  }
  return std::move(*server);
}

// A connected TCP socket to 127.0.0.1:port with Nagle's rule off, or -1.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace td::bench
