#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_message.h"

// Advice for AI agents added as `_hints` to the JSON answers of /ai-threads routes, after the
// dispatcher answered.

namespace td::control {

// The hint source: for the request path and the answer's JSON object, nothing or the object to
// store as `_hints`. The UI handlers install theirs; until then there is no hint.
using AiThreadsHintFn = std::optional<nlohmann::json> (*)(std::string_view path, const nlohmann::json& answer);
void set_ai_threads_hint_source(AiThreadsHintFn fn);

// The answer with `_hints` added when its content type names JSON, its body is a JSON object
// without `_hints` and the hint source has one; otherwise the answer unchanged, byte for byte.
net::Response ai_threads_enrich_hints(std::string_view path, net::Response response);

}  // namespace td::control
