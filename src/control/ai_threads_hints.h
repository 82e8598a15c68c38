#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "net/http_message.h"

// Advice for AI agents added as `_hints` to the JSON answers of /ai-threads routes, after the
// dispatcher answered.

namespace td::control {

// The hint source: for the request path and the answer's JSON object, nothing or the object to
// store as `_hints`. None in this build yet (the UI handlers will bring theirs); a test installs
// its own.
using AiThreadsHintFn = std::optional<nlohmann::json> (*)(std::string_view path, const nlohmann::json& answer);
struct AiThreadsHints {
  AiThreadsHintFn source = nullptr;
};
base::Slot<AiThreadsHints>& ai_threads_hints();

// The answer with `_hints` added when its content type names JSON, its body is a JSON object
// without `_hints` and the hint source has one; otherwise the answer unchanged, byte for byte.
net::Response ai_threads_enrich_hints(std::string_view path, net::Response response);

}  // namespace td::control
