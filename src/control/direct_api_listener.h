#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/port_config.h"
#include "net/http_server.h"
#include "net/io_threads.h"

// The older loopback interface some callers (the companion bridge app) still use: two probes and
// a relay of POST /command to the control API's /container-exec. Deprecated in favour of the
// control API's /direct/* routes.

namespace td::control {

struct DirectApiOptions {
  std::string control_host = "127.0.0.1";
  std::uint16_t control_port = 47084;
  std::uint16_t port = 8770;  // an ephemeral port when this one cannot be bound
  // Where the port file goes: <userprofile>/.velk/td-direct-api-port; empty: $USERPROFILE, and
  // no file when that is unset.
  std::optional<std::filesystem::path> userprofile;
  std::function<base::PortConfig()> ports;  // empty: base::get_runtime_ports()
  std::string version;  // the build label the probes report; empty: "<version>+<short commit>"
  std::chrono::milliseconds relay_timeout{30'000};
  net::AccessPolicy access;
  net::ServerLimits limits;
};

// The 18 verbs /status lists.
const std::vector<std::string>& direct_api_cli_verbs();

class DirectApiListener {
 public:
  static std::expected<std::unique_ptr<DirectApiListener>, std::string> start(DirectApiOptions options);
  std::uint16_t port() const { return port_; }
  void stop() { threads_.stop(); }

 private:
  DirectApiListener() : threads_(1) {}
  net::IoThreads threads_;
  std::uint16_t port_ = 0;
};

// The port the application's listener serves on (0 before it is bound), so that other
// loopback servers can tell it apart.
std::uint16_t direct_api_bound();

// The application's start: hostname and control port of the port set loaded at run start.
std::expected<void, std::string> start_direct_api_listener(const std::string& hostname, std::uint16_t control_port);

}  // namespace td::control
