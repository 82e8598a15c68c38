#pragma once

// Runs one set-up step, or one built-in sample-prompt action ("thread-..."), by its id and hands
// back the step's whole log text. The bodies live in a table that the issues of the step bodies
// fill; a step id whose body this build does not hold fails "<id>: not available in this build".
// The runner decides nothing about order, retries or the final status: that is the caller's.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::setup {

// Why a step failed: the log text whose last line names the failure (or the failure text of a
// gate), which it is, and the code the cascade's retry goes by.
class StepFailure : public std::string {
 public:
  enum class Code {
    failed,     // a failure another try may cure
    held_port,  // the editor's port is held by another account's program: no try cures that
    editor_unreachable,  // the workspace runs but this computer cannot reach its code-server
  };
  // A text from a body that says nothing more is a failure another try may cure.
  StepFailure(std::string text, Code code = Code::failed) : std::string(std::move(text)), code_(code) {}
  StepFailure(const char* text) : StepFailure(std::string(text)) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

// Success: the log text (the caller marks the step done); failure: its text and code (the caller
// marks the step failed).
using StepResult = std::expected<std::string, StepFailure>;
// A body gets the application handle and the id it was asked for, opens its WslStepLog and
// completes with finish()'s text.
using StepBody = std::function<boost::asio::awaitable<StepResult>(shell::AppHandle app, std::string id)>;

struct StepBodies {
  std::map<std::string, StepBody, std::less<>> steps;  // by step id
  StepBody sample_prompt;                               // ids that begin with "thread-"
};
// The program's table: the steps sit above the cascade, so entry installs their bodies here.
base::Slot<StepBodies>& step_bodies();

// The bodies a run reaches, shared so that a run keeps the table it started with.
using StepTable = std::shared_ptr<const StepBodies>;
// What step_bodies() holds now.
StepTable program_steps();

// A body that blocks (child processes, waits on files): it runs on the blocking pool.
StepBody blocking_body(std::function<StepResult(const shell::AppHandle& app, const std::string& id)> body);

// The twelve ids a body may be registered under, in step-list order.
bool is_step_id(std::string_view id);

// Unknown ids fail "Unknown setup step: <id>" at once, opening no log.
boost::asio::awaitable<StepResult> forward_wsl(StepTable steps, shell::AppHandle app, std::string id);
// The same over the program's table.
boost::asio::awaitable<StepResult> forward_wsl(shell::AppHandle app, std::string id);

}  // namespace td::setup
