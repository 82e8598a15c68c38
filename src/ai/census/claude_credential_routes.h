#pragma once

// The Claude credential routes: POST /claude/inject-creds restores the host's copy into the
// workspace, POST /claude/wipe-creds signs Claude out (the front door holds it back unconfirmed).

#include <optional>
#include <string_view>

#include "net/http_message.h"

namespace td::ai {

// Puts the handlers behind the catalogued routes.
void install_claude_credential_routes();

// The confirmation gate of POST /claude/wipe-creds for another route that wipes the same
// credentials (POST /demo/run's "wipe-creds"): the 409 answer naming `method` and `path` when the
// request neither comes from our own page nor carries ?confirm=1; none when the wipe may run.
std::optional<net::Response> wipe_creds_gate_refusal(const net::Request& request, std::string_view method,
                                                     std::string_view path);

}  // namespace td::ai
