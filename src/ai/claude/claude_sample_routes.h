#pragma once

// The Claude panel's diagnostic evaluation in chosen editor contexts (POST /claude/cross-eval) and the sample
// prompts: their list (GET /claude/sample-prompts), a forced check of the remote list
// (POST /claude/sample-prompts/refresh) and queuing one for the set-up trigger watcher (POST /claude/sample-prompt).

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// Puts the handlers behind the catalogued routes; a queued prompt's record is stamped by `clock`, the
// diagnostic evaluation runs over `frames`; both outlive the routes.
void install_claude_sample_routes(base::Clock& clock, const webview::FrameBus& frames);

// The contexts a cross-eval body names: nothing for every context (no `only` array), else the array's signed
// 64-bit integers in order (possibly none).
std::optional<std::vector<std::int64_t>> cross_eval_contexts(const nlohmann::json& body);

}  // namespace td::ai
