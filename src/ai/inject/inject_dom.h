#pragma once

// Typing a prompt into one AI thread's chat box through the thread's own chat web view, sending it
// when asked and checking that it reached the conversation. The answer is the inject outcome
// record; callers classify its failures by fixed substrings of `error` ("did not accept the text",
// "chat box not found", "no loaded chat box").

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"
#include "core/ai/composer_location.h"
#include "webview/eval/cdp_gate.h"

namespace td::ai {

// The inject outcome record, or nothing: no location and no census row for `tid`, or a Claude
// thread that could not be reached this way (the caller then goes on by its own route). A location
// handed in replaces the census read. Its pauses and the census's time limit are `delivery`'s.
boost::asio::awaitable<std::optional<nlohmann::json>> ai_threads_inject_by_dom(
    Delivery& delivery, std::string tid, std::string text, bool submit, std::optional<ComposerLocation> location,
    webview::GateContext gate = {});

}  // namespace td::ai
