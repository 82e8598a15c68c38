#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace td::base {

// One port that resolve_available moved: name is "proxy", "control" or "cdp".
struct PortChange {
  std::string name;
  uint16_t old_port = 0;
  uint16_t new_port = 0;
  bool operator==(const PortChange&) const = default;
};

// How resolve_available tries a port: binds it (0: a port the system picks) by both loopback
// families and closes the test listeners at once; the port bound, or the failure's text.
using PortTrial = std::function<std::expected<uint16_t, std::string>(uint16_t port)>;

// The trial of reuse_bind_loopback_sync: 127.0.0.1 and [::1] together.
std::expected<uint16_t, std::string> loopback_pair_trial(uint16_t port);

// The four loopback ports the application works with, kept in "ports.json" in the
// configuration directory. A plain value: copied, never shared.
struct PortConfig {
  uint16_t code_server = 7380;  // the editor served from the workspace
  uint16_t proxy = 47083;       // the local reverse proxy
  uint16_t control = 47084;     // the control API
  uint16_t cdp = 47085;         // page debugging (DevTools protocol)
  std::string hostname = "127.0.0.1";

  bool operator==(const PortConfig&) const = default;

  static PortConfig defaults() { return PortConfig{}; }

  // The text of ports.json: an object with exactly the five members, each once (other members
  // are skipped), or an array of the five values in member order. Anything else is an error.
  static std::expected<PortConfig, std::string> parse(std::string_view text);

  // Reads ports.json; never fails. A missing or unreadable file gives the defaults, which are
  // written back and logged. A file that is not a valid port set is kept aside as
  // "ports.json.bad" (logged) and the defaults are answered without writing them.
  static PortConfig load_from_disk();

  // The published process-wide set once there is one, else load_from_disk().
  static PortConfig load();

  // This set with a caller's new values, as the page command set_ports and POST /ports/set take
  // them: each of code_server, proxy, control and cdp that is a JSON integer from 0 to 65535
  // replaces its port, a text `hostname` the host name; a member that is absent or of any other
  // value, other members, and a `given` that is not an object leave the set as it is. The one
  // error: a text host name that is not one of is_loopback_hostname's.
  std::expected<PortConfig, std::string> with_members(const nlohmann::json& given) const;

  // Writes ports.json whole (pretty form). Logs nothing.
  std::expected<void, std::string> save() const;

  // Makes sure proxy, control and cdp can each be listened on at 127.0.0.1 and [::1] (a page
  // that names one "localhost" reaches [::1] first, so a port whose [::1] another account holds
  // is busy): a drifted port goes back to its default when that is free, a busy or repeated port
  // moves to a free one the system picks. Never touches code_server or hostname. Answers the
  // changes in the order made. `trial` binds each candidate (the start hands in one whose failure
  // names who holds the port).
  std::vector<PortChange> resolve_available(const PortTrial& trial = loopback_pair_trial);
  // The same, measured against other defaults (tests use this to stay off the real ports).
  std::vector<PortChange> resolve_available(const PortConfig& defaults, const PortTrial& trial = loopback_pair_trial);

  // The host to reach our own loopback servers at: the saved host name when it is one of
  // is_loopback_hostname's, else 127.0.0.1. An edited ports.json can hold any text there, and a
  // connection built from it could reach another user's listener (127.0.0.2) or another machine.
  std::string loopback_host() const;

  // The written form of ports.json: two-space indent, members in declared order, no final newline.
  std::string to_json_pretty() const;
  // The form pages get: the same members in the same order, no white space.
  std::string to_json_compact() const;
};

// The host names a port set may hold: "127.0.0.1" and "localhost", where our servers listen.
bool is_loopback_hostname(std::string_view hostname);

// A copy of the process-wide port set: the defaults until set_runtime_ports has run.
PortConfig get_runtime_ports();

// Publishes the port set for the rest of the process's life; runtime_ports_ready() turns true
// only after the record is in place.
void set_runtime_ports(const PortConfig& ports);

// Changes only the debugging port of the process-wide set (not the file), for the process's life.
void set_runtime_cdp(uint16_t port);

bool runtime_ports_ready();

}  // namespace td::base
