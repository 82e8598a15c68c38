#pragma once

// POST /ai-threads/inject: one prompt into one existing AI conversation, by one of three roads:
// Antigravity threads through the Antigravity delivery; a conversation that no open tab carries
// (or any request with mode "back") resumed headlessly by the agent's own tool in the workspace, as
// a prompt job; everything else typed into the thread's tab, after a check that the tab really
// shows the conversation asked for.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"
#include "core/ai/refusal.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/editor_wake.h"

namespace td::ai {

// Types into the open Antigravity conversation: the last run's answer, or the refusal of a run
// that typed nothing (antigravity_no_frame when the script found no Antigravity frame).
using AntigravityDeliver =
    std::function<boost::asio::awaitable<std::expected<nlohmann::json, Refusal>>(std::string prompt, bool submit)>;

inline constexpr std::string_view kAntigravityUnavailable = "the Antigravity delivery is not available in this build";

// The route's roads, made once by the program and handed the delivery they type through, whose
// clock their own pauses run on.
class InjectRoute {
 public:
  struct Options {
    std::chrono::milliseconds resolve_retry{1500};     // between the two session lookups
    std::chrono::milliseconds antigravity_focus{4000};  // after focusing the Antigravity panel
    std::chrono::milliseconds codex_open_poll{2000};    // between lookups after opening a Codex tab
    int codex_open_lookups = 4;
  };
  struct Boundaries {
    Delivery& delivery;
    // Types into the open Antigravity conversation. It lives with the new threads, in a library
    // above this one: entry hands the program's (ai_threads_antigravity_deliver on its new-thread
    // owner), a test its own; without one the road answers kAntigravityUnavailable.
    AntigravityDeliver antigravity{};
    // The editor's exec route the back road resumes a conversation through: entry hands the
    // program's, bound to its extension settings.
    workspace::EditorRoute editor_route{};
    // Holds the editor's web views awake for the seconds given and waits for the extension while
    // the main window is off screen (blocking): entry hands the program's, bound to its extension
    // settings.
    std::function<void(std::uint64_t hold_secs)> wake_editor = workspace::wake_editor_for_work;
  };
  explicit InjectRoute(Boundaries boundaries);
  InjectRoute(Boundaries boundaries, Options options);

  // The route's whole answer for a request body (what the handler sends with status 200). Its
  // censuses and typing carry `context`: the request's one-shot intent.
  boost::asio::awaitable<nlohmann::json> answer(nlohmann::json body, CensusContext context = {});

 private:
  struct Request;
  boost::asio::awaitable<nlohmann::json> antigravity_road(const std::string& prompt, bool submit);
  boost::asio::awaitable<nlohmann::json> back_road(const Request& request, const nlohmann::json& body);

  Boundaries boundaries_;
  Options options_;
};

// Puts the handler behind the catalogued route, answering with `route` (which outlives the routes).
void install_inject_routes(InjectRoute& route);

}  // namespace td::ai
