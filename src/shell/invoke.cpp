/*
 * Hands a command's answer to its sink at most once: the first resolve or reject takes the sink
 * out of the shared state under the lock, so a later answer, the destructor's included, finds it
 * empty.
 */
#include "shell/invoke.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace td::shell {

struct InvokeResponder::State {
  std::mutex mutex;
  Sink sink;
};

InvokeResponder::InvokeResponder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

InvokeResponder::~InvokeResponder() {
  if (state_) reject("command gave no answer");
}

void InvokeResponder::resolve(const nlohmann::json& value) {
  resolve_ordered(nlohmann::ordered_json(value));
}

void InvokeResponder::resolve_ordered(const nlohmann::ordered_json& value) {
  if (!state_) return;
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    sink = std::move(state_->sink);
    // A moved-from std::function is left in an unspecified state; the explicit null is what marks
    // the call as answered.
    state_->sink = nullptr;
  }
  // The lock is released by now, so a sink that calls back into the responder cannot deadlock. The
  // replace handler turns invalid UTF-8 into U+FFFD where dump would otherwise throw.
  if (sink) sink(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void InvokeResponder::reject(std::string error) {
  if (!state_) return;
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    sink = std::move(state_->sink);
    state_->sink = nullptr;
  }
  if (sink) sink(false, std::move(error));
}

std::string not_allowed_error(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

std::string no_such_command_error(std::string_view command) { return fmt::format("Command {} not found", command); }

}  // namespace td::shell
