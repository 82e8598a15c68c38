#pragma once

// Which conversation a chat web view shows right now, checked before typing into it: the run-prompt
// job and the inject route refuse to deliver when the view shows another conversation than the one
// they were asked for. Every failure (no view, an evaluation that gives nothing, a census without
// the thread) is no evidence either way and answers nothing.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "base/clock.h"
#include "core/ai/thread_cache.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The page script: the conversation id the chat view's composer or latest answer carries, else "".
extern const char* const kLiveConversationScript;

// A cached census older than this is not trusted for the tab lookup.
inline constexpr std::chrono::seconds kLiveCheckCensusAge{10};

// The conversation the view shows, when it shows one that none of `expected` names (compared
// ignoring ASCII case); nothing otherwise. The view is asked over `bus`, in the frame `routes`
// records for it when there is one; both must outlive the call,
// under the caller's `gate`: a run that holds the page-access gate asks without taking it again.
boost::asio::awaitable<std::optional<std::string>> ai_threads_live_conv_mismatch(const webview::FrameBus& bus,
                                                                                CtxRoutes& routes,
                                                                                webview::GateContext gate,
                                                                                std::string webview_id,
                                                                                std::vector<std::string> expected);
// The same for the thread at the tid, found in `cache` when its tree is young enough on `clock`,
// else in a census on `census`, with its one expected session id; the view is asked under `context`'s gate. The cache and the clock must
// outlive the call.
boost::asio::awaitable<std::optional<std::string>> ai_threads_live_conv_mismatch_at_tid(const webview::FrameBus& bus,
                                                                                       CtxRoutes& routes,
                                                                                       ThreadCacheStores& cache,
                                                                                       const base::Clock& clock,
                                                                                       CensusRun census,
                                                                                       std::string tid,
                                                                                       std::string sid,
                                                                                       CensusContext context = {});

}  // namespace td::ai
