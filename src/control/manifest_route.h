#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/route_table.h"

// GET /_manifest: the routes of the control API, for AI agents, the companion bridge app's
// generated verbs and the API explorer, built from the route table's rows. The hand-written
// entries of the most used routes come first, then every catalogued route, with Linux wording,
// without the routes that do nothing on Linux, and labelled with each route's safety tier.

namespace td::control::routes {

// The manifest entries, built afresh from the route table.
nlohmann::json manifest_endpoints();

// The whole answer: `version`, `endpoints` and `_hints`.
nlohmann::json manifest_answer();

// GET /_manifest.
boost::asio::awaitable<DispatchResult> get_manifest(RouteCall& call);

}  // namespace td::control::routes
