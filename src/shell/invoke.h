#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace td::shell {

// One call of a native command by a page.
struct InvokeCall {
  std::string command;      // the command key ("get_ports", "shell:window|close")
  nlohmann::json args;      // the named arguments, always an object
  std::string window_label;
  std::string webview_label;
  std::string origin;       // the calling page's origin
};

// Answers one page call exactly once, from any thread. An answer after the first is ignored; a
// responder dropped without an answer rejects the call with "command gave no answer".
class InvokeResponder {
 public:
  using Sink = std::function<void(bool ok, std::string payload)>;
  // `sink` receives (true, JSON text of the value) or (false, error text), once.
  explicit InvokeResponder(Sink sink);
  InvokeResponder(InvokeResponder&&) noexcept = default;
  InvokeResponder& operator=(InvokeResponder&&) noexcept = default;
  InvokeResponder(const InvokeResponder&) = delete;
  InvokeResponder& operator=(const InvokeResponder&) = delete;
  ~InvokeResponder();

  void resolve(const nlohmann::json& value);
  // For an answer whose objects keep their members in the order they were made.
  void resolve_ordered(const nlohmann::ordered_json& value);
  void reject(std::string error);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The command table: handles every admitted call (commands it does not know are rejected with
// no_such_command_error).
using InvokeHandler = std::function<void(InvokeCall, InvokeResponder)>;

// Decides whether a call is admitted; refused calls are rejected with not_allowed_error.
using CapabilityCheck = std::function<bool(const InvokeCall&)>;

std::string not_allowed_error(std::string_view command);     // "Command {} not allowed by ACL"
std::string no_such_command_error(std::string_view command);  // "Command {} not found"

}  // namespace td::shell
