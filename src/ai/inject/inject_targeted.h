#pragma once

// Typing a prompt into one existing AI thread's chat box when the caller names it by tab id or
// label: the inject by DOM first (with a tab id), else the chat frame chosen by what it shows.
// When the thread's conversation has a Claude transcript on disk, only a frame showing text of it
// qualifies; a thread without one is reached through the one focused chat box. Several frames or
// none are refused, never guessed, and the typing runs only in the frame the probe tagged, so a
// reload between probe and act cannot redirect the prompt.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"
#include "ai/inject/inject_dom.h"
#include "core/ai/refusal.h"
#include "webview/eval/cdp_gate.h"

namespace td::ai {

inline constexpr std::string_view kNoFrameChosen = "could not identify the target thread's webview context";
inline constexpr std::string_view kActNoAnswer =
    "the chosen context did not respond to the action eval (webview may have reloaded between probe and act)";

// Whether the key reads as a tab id: "g", then "t" somewhere, and nothing but ASCII digits once the
// leading "g"s and every "t" are taken out (nothing at all counts).
bool has_tab_id_form(std::string_view key);

// The texts a frame must show to be the thread's: snippets of the Claude conversations whose title
// begins with the key, newest first, each at most 80 characters and at least 8 bytes, no repeats;
// none unless the kept conversations share one title.
std::vector<std::string> inject_fingerprints(std::string_view key, const nlohmann::json& sessions);

// The probe script with the fingerprints in it, and the act script for a tagged frame (the tag and
// the prompt as JSON string literals, so the prompt arrives as sent).
std::string inject_probe_js(const std::vector<std::string>& fingerprints);
std::string inject_act_js(std::string_view tag, std::string_view prompt, bool submit);

// The outcome of the typing (a record with `ok`, which the chat box's own refusals leave false, and
// its code), or why it was refused before anything was typed. No time limit of its own; its pauses
// are `delivery`'s.
boost::asio::awaitable<std::expected<Typing, Refusal>> ai_threads_inject_targeted(
    Delivery& delivery, std::optional<std::string> tid, std::string key, std::string text, bool submit, bool allow_focus,
    CensusContext context = {});
// The same as the answer a caller hands on: a refusal as its answer object.
boost::asio::awaitable<nlohmann::json> ai_threads_inject_impl(Delivery& delivery, std::optional<std::string> tid,
                                                              std::string key, std::string text, bool submit,
                                                              bool allow_focus, CensusContext context = {});
}  // namespace td::ai
