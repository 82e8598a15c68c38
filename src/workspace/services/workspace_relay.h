#pragma once

// The maker's relay inside the workspace (unit velk-relay.service): its two loopback ports as it
// publishes them in ~/.velk/cli-relay-ports.json, whether its /health answers, the relay sub-check
// record of the bridge health report, and one restart when it is down. Every probe is a command
// inside the workspace; the desktop never opens the relay's ports itself. Nothing here fails: a
// stopped machine, a missing file or a silent relay read as defaults, false or ok false. All calls
// block.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"

namespace td::workspace {

struct RelayPorts {
  std::uint16_t ws = 8765;
  std::uint16_t http = 8766;
  bool operator==(const RelayPorts&) const = default;
};

struct CheckedRelayPorts {
  std::uint16_t ws = 8765;
  std::uint16_t http = 8766;
  bool answers = false;
  bool operator==(const CheckedRelayPorts&) const = default;
};

// The ports file's text: both members valid (unsigned JSON integers whose low 16 bits are not
// zero) or both defaults.
RelayPorts parse_relay_ports(std::string_view file_text);
// The sub-check record from the ports and the first line of the health answer.
nlohmann::json relay_record(const RelayPorts& ports, std::string_view health_line);

// Where the probes run; an empty member is the workspace's own exec route.
struct RelayExec {
  std::function<std::expected<std::string, std::string>(const std::string& command)> as_velk;
  std::function<std::expected<std::string, std::string>(const std::string& command)> as_root;
};

// The relay's probes and its one restart, with when the last diagnostic dump was written.
class WorkspaceRelay {
 public:
  struct Options {
    std::chrono::milliseconds recheck_pause{2000};
    std::chrono::seconds dump_spacing{600};
  };
  struct Boundaries {
    // An empty member is the workspace's own exec route.
    RelayExec exec;
    base::Clock& clock;
  };
  explicit WorkspaceRelay(Boundaries boundaries);
  WorkspaceRelay(Boundaries boundaries, Options options);

  RelayPorts discover_ports() const;
  CheckedRelayPorts discover_ports_checked() const;
  // The record GET /vb/relay answers.
  nlohmann::json check() const;
  // Checks the relay; when silent, restarts the unit once as root and re-checks; logs and dumps
  // diagnostics (at most once per dump_spacing) when it stays down.
  CheckedRelayPorts ensure_alive();
  void log_down_detail();

 private:
  using Exec = std::function<std::expected<std::string, std::string>(const std::string& command)>;
  Exec as_velk() const;
  Exec as_root() const;

  Boundaries boundaries_;
  Options options_;
  base::Guarded<std::optional<base::TimePoint>> last_dump_;
};

// The process's relay: the probes through the workspace's own exec routes on the system clock. The
// calls below are its own.
WorkspaceRelay& workspace_relay();

RelayPorts discover_relay_ports();
CheckedRelayPorts discover_relay_ports_checked();
nlohmann::json check_relay();
CheckedRelayPorts ensure_relay_alive();
// The check above as set-up's steps are handed it: the program's own unless a test hands its own
// answer.
struct RelayCheck {
  std::function<CheckedRelayPorts()> ensure_alive = ensure_relay_alive;
};
void log_relay_down_detail();

// Installs GET /vb/relay, answered by `relay`, which outlives every request.
void install_relay_routes(WorkspaceRelay& relay);

}  // namespace td::workspace
