#pragma once

#include <nlohmann/json.hpp>

// GET /_manifest: the routes of the control API, for AI agents, the companion bridge app's
// generated verbs and the API explorer. Hand-written entries for the most used routes come
// first, then every catalogued route, with Linux wording, without the routes that do nothing on
// Linux, and labelled with each route's safety tier.

namespace td::control::routes {

// The manifest entries, built afresh from the constant tables.
nlohmann::json manifest_endpoints();

// The whole answer: `version`, `endpoints` and `_hints`.
nlohmann::json manifest_answer();

}  // namespace td::control::routes
