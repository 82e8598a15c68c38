#pragma once

// Approval requests of the companion bridge app (Velk Bridge) mirrored into the main window. The
// bridge app owns every decision; this program shows its pending requests, relays the decisions
// of the user's clicks to it, and closes a dialog once the request was decided anywhere, stopped
// being pending, or its time ran out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::cloud {

// Relays a decision for one request to the bridge app (blocking, at most the bridge client's
// 5 s): {applied, error (failure only), errorCode, relayed}. On success the request leaves the
// mirror; on failure it stays, so the page keeps showing it.
nlohmann::json resolve_permission_detail(const std::string& id, std::string decision);
bool resolve_permission(const std::string& id, const std::string& decision);

// The decision as relayed ("bypass" is "bypass_while_running") and the id sent with it: none for a
// blanket decision on a request of this computer.
struct RelayedDecision {
  std::string decision;
  std::optional<std::string> sent_id;
};
RelayedDecision relayed_decision(const std::string& id, const std::string& decision);

// Keeps the main window's attention request in step with the mirror: on while it holds a request.
// The answer is the state asked for. The Linux desktops have no attention request for a
// waiting approval; the page's launcher indicator (permission_taskbar) shows it instead.
bool permission_taskbar_sync();

// The id of a mirrored request: the body's id when it is text, else "perm-" and the nanoseconds
// since the epoch (0 before it).
std::string permission_request_id(const nlohmann::json& body, const base::Clock& clock);

// The closers that take a mirrored dialog down, and the clock they wait on.
struct PermissionClosers {
  // The bridge app's decision windows in seconds (as the log lines name them), how often the
  // pending watcher asks and how many times, and how long one of those seconds lasts.
  struct Options {
    unsigned web_consent_window_secs = 150;
    unsigned window_secs = 330;
    unsigned poll_pause_secs = 3;
    unsigned poll_cap = 600;
    std::chrono::milliseconds second{1000};
  };
  base::Clock& clock;
  Options options{};
};

// POST /permission/request, /permission/dismiss and /permission/resolve; the closers live as
// long as the routes.
void install_permission_routes(const PermissionClosers& closers);

}  // namespace td::cloud
