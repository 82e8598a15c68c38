#pragma once

// The control API's POST /ai-threads/resume (reopen a past conversation by its session id) and
// GET /ai-threads/history (the past conversations that are not open, newest first, ?tag= to keep
// one tag's).

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "core/ai/terminal_launch.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The resume route's answer for a request body (JSON null when there was none or it was not
// JSON), with the resume itself passed in; its time and the front-tab keeping's pause are on `clock`,
// and the front tab is brought back over `frames` and `extension`, noted in `actions` (the three
// must outlive the call).
using ResumeRun = std::function<boost::asio::awaitable<nlohmann::json>(std::string kind, std::string sid, bool intent)>;
boost::asio::awaitable<nlohmann::json> resume_answer(base::Clock& clock, TabActions& actions,
                                                     const webview::FrameBus& frames,
                                                     ExtensionClient extension, nlohmann::json body, bool intent,
                                                     ResumeRun run);

class History;

// Puts the handlers behind the catalogued routes; they serve this owner's resumes from now on.
void install_history_routes(History& history);

}  // namespace td::ai
