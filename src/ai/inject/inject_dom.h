#pragma once

// Typing a prompt into one AI thread's chat box through the thread's own chat web view, sending it
// when asked and checking that it reached the conversation. The answer is the inject outcome
// record with a code the callers tell its failures apart by.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"
#include "core/ai/composer_location.h"
#include "core/ai/refusal.h"
#include "webview/eval/cdp_gate.h"

namespace td::ai {

// How a typing through the chat web view ended.
enum class TypingCode {
  typed,         // the record's `ok` is true
  census_busy,   // the census did not answer in time: nothing was typed
  not_mounted,   // the thread has no loaded chat box: nothing was typed
  no_box,        // the chat web view found no chat box in it
  not_accepted,  // the chat box did not take the text
  failed,        // any other failure
};

// The inject outcome and its code: the chat box's own record (its page script's answer, `ok` true
// or false), or why this side could not type through the chat web view.
struct Typing {
  std::expected<nlohmann::json, Refusal> outcome;
  TypingCode code = TypingCode::failed;
  // The record a caller hands on: the chat box's, or the refusal as its answer.
  nlohmann::json record() const { return answer_of(outcome); }
};

// The code of a record as the chat box's own page script answered it: the script's answer is the
// one place its failures are told apart, by the texts the script writes.
TypingCode page_typing_code(const nlohmann::json& record);

// The inject outcome record, or nothing: no location and no census row for `tid`, or a Claude
// thread that could not be reached this way (the caller then goes on by its own route). A location
// handed in replaces the census read; the censuses it runs carry `context` (the request's intent and
// page-access gate). Its pauses and the census's time limit are `delivery`'s.
boost::asio::awaitable<std::optional<Typing>> ai_threads_type_by_dom(
    Delivery& delivery, std::string tid, std::string text, bool submit, std::optional<ComposerLocation> location,
    CensusContext context = {});
// The same, the record alone.
boost::asio::awaitable<std::optional<nlohmann::json>> ai_threads_inject_by_dom(
    Delivery& delivery, std::string tid, std::string text, bool submit, std::optional<ComposerLocation> location,
    CensusContext context = {});

}  // namespace td::ai
