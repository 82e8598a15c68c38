#pragma once

// The stray-text audit: in how many editor frames does a Claude compose box still hold the
// beginning of a prompt? 0 after a submit, 1 while typing, 2 or more when it was typed twice.
// Hidden (background) Claude panels are looked into too. Served as POST /editor/audit-prompt,
// beside the prompt library's GET /ai-threads/prompts.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "webview/eval/context_eval.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The prefix as sought: its words joined by single blanks, at most 48 characters.
std::string audit_prefix(std::string_view prefix);

// The answer over the frames' census answers: {"ok", "prefix", "contexts_containing", "contexts",
// "_hints"}, a frame counted once however many of its boxes hold the prefix.
nlohmann::json audit_answer(const std::string& sought, const std::vector<webview::CollectedAnswer>& rows);

// Evaluates the compose-box census in every editor frame of `frames` (which must outlive the
// call); never fails (no frame gives 0).
boost::asio::awaitable<nlohmann::json> esm_audit_prompt(const webview::FrameBus& frames, std::string prefix);

// Puts the handlers behind the catalogued routes; the audit runs over `frames`, which outlives them.
void install_prompt_routes(const webview::FrameBus& frames);

}  // namespace td::ai
