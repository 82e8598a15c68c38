#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

// The two watchdogs of the application's loopback ports. The proxy supervisor probes the proxy
// port and rebinds the proxy when it stops answering, and gives up (the application restarts)
// when rebinding does not help; the port watch asks the control API for an answer and gives up
// after a number of misses. Neither knows the application: the caller hands them their actions. They
// run as tasks on the shared run time and end only after giving up.

namespace td::proxy {

struct WatchdogTiming {
  std::chrono::milliseconds probe_interval{15'000};  // pause before each probe
  std::chrono::milliseconds probe_limit{2'000};      // a probe that has not connected by then failed
  std::chrono::milliseconds rebind_pause{500};       // between stopping the old listener and the new one
};

// Two consecutive misses or more.
bool proxy_watchdog_should_rebind(std::uint32_t misses);

// Whether 127.0.0.1:<port> accepts a TCP connection within the limit whose other end is a listener
// of this very process (closed again at once). A listener of anyone else there is no answer, and
// its holder is logged once.
boost::asio::awaitable<bool> port_answers(std::uint16_t port,
                                          std::chrono::milliseconds limit = std::chrono::seconds(2));

// Runs start(bind_port) once, then probes `probed` for ever. After two consecutive misses it
// stops any listener still waiting, pauses and runs start(bind_port) again; after three rebinds
// without a good probe in between it logs, runs give_up once and ends.
boost::asio::awaitable<void> supervise_proxy_server(std::uint16_t probed, std::uint16_t bind_port,
                                                    std::function<void(std::uint16_t)> start,
                                                    std::function<void()> give_up, WatchdogTiming timing = {});

// Asks the port's HTTP server for /health for ever (a server that takes connections but never
// answers is a miss); after max_misses consecutive misses runs give_up once and ends.
boost::asio::awaitable<void> watch_port(std::string label, std::uint16_t port, std::uint32_t max_misses,
                                        std::function<void()> give_up, WatchdogTiming timing = {});

}  // namespace td::proxy
