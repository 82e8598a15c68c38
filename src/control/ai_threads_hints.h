#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "net/http_message.h"

// Advice for AI agents added as `_hints` to the JSON answers of /ai-threads routes, after the
// dispatcher answered.

namespace td::control {

// The advice for an /ai-threads answer: by the failure's error text first, then by the path;
// nothing when none applies. The object is {"note", "related"}.
std::optional<nlohmann::json> ai_threads_hint_for(std::string_view path, const nlohmann::json& answer);

// The hint source: none (answers pass unchanged) until the program installs ai_threads_hint_for,
// so that the tests of the /ai-threads routes see the routes' own answers; a test installs its
// own.
using AiThreadsHintFn = std::optional<nlohmann::json> (*)(std::string_view path, const nlohmann::json& answer);
struct AiThreadsHints {
  AiThreadsHintFn source = nullptr;
};
base::Slot<AiThreadsHints>& ai_threads_hints();

// The answer with `_hints` added when its content type names JSON, its body is a JSON object
// without `_hints` and the hint source has one; otherwise the answer unchanged, byte for byte.
net::Response ai_threads_enrich_hints(std::string_view path, net::Response response);

}  // namespace td::control
