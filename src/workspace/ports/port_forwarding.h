#pragma once

// The registry of workspace ports forwarded to the host, and their forwarders. Programs in the
// workspace open ports of their own (an editor extension's sign-in callback listener, say); a
// registration records who asked for a port, why and how it may be exposed, and a forwarder
// (host_forwarder.h) makes it reachable at 127.0.0.1 on the same port. The two are independent:
// a port may be registered without a forwarder ("internal", or after "close") and forwarded
// without a registration ("open"). Nothing is saved; both live until undone or the process ends.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/coded_refusal.h"

namespace td::workspace {

struct PortRegistration {
  std::string name;    // never empty
  std::string reason;  // never empty
  std::string expose;  // "internal", "external" or "either"
  std::optional<std::string> source;
  std::optional<std::string> client_url_hint;
  std::uint64_t registered_at = 0;          // wall-clock seconds since the Unix epoch
  std::optional<std::uint64_t> expires_at;  // recorded and reported; nothing acts on it
};

// Why a port action was not done, as a value: a code the callers tell apart and the text the
// answer carries.
enum class PortForwardRefusalCode {
  missing_name_or_reason,  // a registration without its name or reason
  bad_expose,              // `expose` is none of "internal", "external" and "either"
  unknown_action,          // the action is none of the four
};
// Its answer: {"error": error, "ok": false}.
using PortForwardRefusal = base::CodedRefusal<PortForwardRefusalCode>;

// The actions "register", "unregister", "open" and "close" (exactly so spelled) for one port;
// only "register" reads the body (and stamps the record with the clock's wall time).
std::expected<nlohmann::json, PortForwardRefusal> port_forward(std::uint16_t port, std::string_view action,
                                                               const nlohmann::json& body, const base::Clock& clock);
// The same as the answer the route hands out. Never fails: a refusal is an answer with `ok` false.
nlohmann::json handle_port_forward(std::uint16_t port, std::string_view action, const nlohmann::json& body,
                                   const base::Clock& clock);

// Both maps: {"count", "entries", "forwarded_ports", "ok": true}; `count` counts forwarders.
nlohmann::json list_forwarded_ports();

// Starts a forwarder for the port unless one runs: whether it started one. A forwarder that
// cannot bind still counts until its task has logged the failure and removed itself.
bool ensure_proxy_running(std::uint16_t port);
// Stops the port's forwarder: whether there was one. Its connections finish on their own.
bool stop_proxy(std::uint16_t port);

// Stops every forwarder and forgets every registration (tests).
void reset_port_forwarding();

}  // namespace td::workspace
