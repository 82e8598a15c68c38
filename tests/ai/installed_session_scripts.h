#pragma once

// Where a test puts the workspace runner its code under test runs session scripts through, and
// the runner an owner is handed to reach it. The program has no such place: each of its owners is
// handed the program's runner.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "base/slot.h"

namespace td::ai::testing {

inline base::Slot<SessionScriptRunner>& session_script_slot() {
  // The tests' one place for their runner, made on first use.
  static base::Slot<SessionScriptRunner> slot;
  return slot;
}

// Each run asks the slot when it starts, so an owner made before the fixture installs its runner
// still reaches it.
inline SessionScriptRunner installed_session_scripts() {
  return SessionScriptRunner{
      .exec = [](const std::string& command) { return session_script_slot().get()->exec(command); },
      .exec_streamed = [](const std::string& command,
                          std::chrono::milliseconds limit) { return session_script_slot().get()->exec_streamed(command, limit); },
      .run = [](std::string name, std::string command,
                std::chrono::milliseconds limit) -> boost::asio::awaitable<std::optional<workspace::ExecResult>> {
        const auto runner = session_script_slot().get();
        co_return co_await run_session_script(*runner, std::move(name), std::move(command), limit);
      }};
}

}  // namespace td::ai::testing
