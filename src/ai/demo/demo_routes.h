#pragma once

// POST /demo/run: one demo toolbar action per request, answered with its step log.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_message.h"

namespace td::ai::demo {

// The credential wipe behind the demo's "wipe-creds" asks for the same proof of intent as
// POST /claude/wipe-creds: our own page's Origin, or "confirm=1" (or yes, true) in the query.
// Without it, the 409 body to answer; nothing when the request may go on.
std::optional<nlohmann::json> demo_wipe_refusal(const net::Request& request, std::string_view action);

class DemoDriver;

// The route runs its actions with `driver`, which outlives every request.
void install_demo_routes(DemoDriver& driver);

}  // namespace td::ai::demo
