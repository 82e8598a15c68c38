#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/threads/new_thread.h"
#include "base/slot.h"

// The new-thread handler's reading of its request and the steps it calls, kept apart so that a
// test can read a request without opening anything and run the handler with fake open paths.

namespace td::ai {

// What a request asks for, read against the settings.
struct NewThreadAsk {
  std::string kind;        // the request's `type` when a non-empty text, else the default
  bool from_default = false;
  std::string default_ai;  // the settings' `default_ai` when a text (even empty), else "claude"
  std::string name;        // trimmed; empty when none
  std::vector<std::string> tags;  // the text elements of `tags`, in order, as given
  bool fast = false;
  bool operator==(const NewThreadAsk&) const = default;
};
// A body that is not an object reads as the empty object.
NewThreadAsk read_new_thread_ask(const nlohmann::json& body, const nlohmann::json& settings);

// The steps of the handler; the defaults are the real ones.
struct NewThreadSteps {
  std::function<nlohmann::json()> settings;
  std::function<boost::asio::awaitable<void>(std::string kind)> heal;
  std::function<boost::asio::awaitable<std::optional<nlohmann::json>>(NewThreadRequest)> by_command;
  std::function<boost::asio::awaitable<nlohmann::json>(NewThreadRequest)> by_fallback;
  std::function<boost::asio::awaitable<nlohmann::json>()> antigravity;
};
base::Slot<NewThreadSteps>& new_thread_steps();

}  // namespace td::ai
