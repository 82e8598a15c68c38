#pragma once

// A fresh Claude Code conversation with its first message, in one call: the extension opens the
// conversation, the call waits for the new conversation's page to appear among the frames that
// show a Claude compose box, and types into exactly that frame, so the message never lands in a
// conversation that was already open.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

using ComposeContexts = std::vector<std::pair<std::int64_t, std::string>>;

// How often and how many times the call looks for the new conversation's page; tests shorten the
// wait.
struct NewChatTiming {
  std::chrono::milliseconds poll_every{500};
  int polls = 12;
};

// The frame of the new conversation among those listed: the highest id not in `before`; of equal
// ids the later one in the list. None when every listed frame was there before.
std::optional<std::int64_t> newest_context(const std::set<std::int64_t>& before, const ComposeContexts& listed);

// {"ok", "error" (null on success), "text", "typed", "submit", "steps"}; never fails.
// Its looks for the page wait on `clock`.
// It reads and types in the frames of `frames` and opens the conversation through `extension`, both
// of which must outlive the call.
boost::asio::awaitable<nlohmann::json> claude_new_chat_and_send(const webview::FrameBus& frames,
                                                                const ExtensionClient& extension,
                                                                std::string text, bool typed, bool submit,
                                                                std::uint64_t delay_ms, NewChatTiming timing,
                                                                base::Clock& clock);

}  // namespace td::ai
