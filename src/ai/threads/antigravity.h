#pragma once

// Antigravity's chat lives in an extension-view frame of its own (a `<n>.localhost` page framed
// inside the editor's web view), in the editor area or in the side bar. A prompt reaches it as a
// "compose" message posted to that frame; the compose bridge the frame bus installs in every
// frame types it and answers. The new conversation itself is opened by the editor extension.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/jobs/run_prompt.h"
#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "core/ai/refusal.h"
#include "core/workspace/exec/extension_http.h"

namespace td::ai {

class NewThreads;

struct AntigravityOptions {
  std::chrono::milliseconds frame_answer{8000};      // one candidate frame's answer to the compose message
  std::chrono::milliseconds between_attempts{1500};  // longest wait for the frames to change between two runs
  int attempts = 16;
  std::chrono::milliseconds extension_request{30'000};  // each request to the editor extension
  // A run-prompt's new conversation: the pause after reusing the open tab, after starting one in
  // the side bar, and before showing a side-bar conversation as a tab.
  std::chrono::milliseconds reused_tab_settle{2500};
  std::chrono::milliseconds sidebar_settle{2000};
  std::chrono::milliseconds before_move{1200};
};

// Ends when the editor's frames change, or at the limit (the delivery also bounds it on its own
// clock).
using FramesChanged = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds limit)>;
// The page-debugging target watcher's signal.
boost::asio::awaitable<void> editor_frames_changed(base::Clock& clock, std::chrono::milliseconds limit);

// The workbench script that finds the Antigravity chat frames (editor area first), posts the
// prompt to one frame at a time and resolves with one JSON text. The prompt and the flag travel
// as JSON literals; the per-frame wait is `frame_answer`.
std::string antigravity_compose_js(std::string_view prompt, bool submit,
                                   std::chrono::milliseconds frame_answer = AntigravityOptions{}.frame_answer);

// One script run's answer turned into the attempt's answer: the parsed JSON text, any other value
// unchanged; refused when the run failed, or with a page text that is not JSON as the error, and
// when the script found no Antigravity frame or no composer in one (antigravity_no_frame,
// antigravity_no_composer: its answer, whole, is the refusal's).
std::expected<nlohmann::json, Refusal> antigravity_attempt_answer(
    const std::expected<nlohmann::json, std::string>& evaluated);
// Whether another run is wanted: nothing was typed yet (no frame, or no composer).
bool antigravity_retry_wanted(const std::expected<nlohmann::json, Refusal>& attempt);

// The prompt typed (and sent when `submit`) into the open Antigravity conversation: the compose
// script run in the editor's workbench page over the frame bus, again while its frames are still
// coming up. Always the last run's answer, a refusal among them.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> ai_threads_antigravity_deliver(NewThreads& threads,
                                                                                              std::string prompt,
                                                                                              bool submit);

// One POST to the editor extension on `port`, to the client's peers, whatever its status: the
// answer, or the failure's text (blocking).
std::expected<workspace::ExtensionAnswer, std::string> antigravity_extension_post(const ExtensionClient& client,
                                                                                  std::uint16_t port, const char* path,
                                                                                  const nlohmann::json& body,
                                                                                  std::chrono::milliseconds limit);

// The extension panel request, POST /ai/new with the body (blocking): the extension's JSON as it
// is whatever its status; {ok: true, note: "no JSON answer"} for a body that is no JSON; refused
// when the call failed. Every open of a conversation through the extension is one.
std::expected<nlohmann::json, Refusal> extension_panel_request(const ExtensionClient& client, std::uint16_t port,
                                                               const nlohmann::json& body,
                                                               std::chrono::milliseconds limit);

// A run-prompt's new Antigravity conversation: opened through the editor extension (the open tab
// reused when there is one, else the side bar, then shown as a tab), the prompt typed into it, and
// the job finished or parked for the hooks. Never fails: the job's final answer.
boost::asio::awaitable<nlohmann::json> ai_threads_new_antigravity_thread(NewThreads& threads, std::string job,
                                                                        std::string prompt, bool submit, bool intent);

// Run-prompt's `new: true` road for type "antigravity" (entry/threads_owners.cpp puts it in the
// table the run-prompt routes are handed).
boost::asio::awaitable<nlohmann::json> antigravity_thread_road(NewThreads& threads, RunPromptRequest request,
                                                               std::string type);

}  // namespace td::ai
