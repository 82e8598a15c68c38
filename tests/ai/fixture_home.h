#pragma once

// Workspace scripts run on this computer, as the workspace would run them: bash with HOME at a
// fixture home in a temporary folder and, first on PATH, a folder for fake tools. Counts the runs,
// and can make the next runs fail or wait.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ai/sessions/workspace_scripts.h"
#include "base/appdata_fixture.h"
#include "base/child_process.h"
#include "ai/installed_session_scripts.h"

namespace td::ai::testing {

class FixtureHome {
 public:
  FixtureHome() : state_(std::make_shared<State>()) {
    state_->root = td::test::make_temp_dir();
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(bin());
    td::ai::testing::session_script_slot().install(runner());
  }
  ~FixtureHome() {
    td::ai::testing::session_script_slot().reset();
    std::error_code ec;
    std::filesystem::remove_all(state_->root, ec);
  }

  std::filesystem::path home() const { return state_->root / "home"; }
  std::filesystem::path bin() const { return state_->root / "bin"; }
  int runs() const { return state_->runs.load(); }
  // The runner an owner is handed to run its scripts in this home.
  SessionScriptRunner runner() const {
    return SessionScriptRunner{
        .exec = [state = state_](const std::string& command) { return state->exec(command); },
        .exec_streamed = [state = state_](const std::string& command, std::chrono::milliseconds) {
          return state->exec(command);
        }};
  }

  // Writes a file under the home, making its folders.
  void put(const std::string& relative, const std::string& text) const {
    const auto path = home() / relative;
    std::filesystem::create_directories(path.parent_path());
    td::test::spit(path, text);
  }
  // A fake tool on PATH: a shell script.
  void tool(const std::string& name, const std::string& script) const {
    const auto path = bin() / name;
    td::test::spit(path, "#!/bin/sh\n" + script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // One command run as the workspace would run it (counted like the scripts' runs).
  workspace::ExecResult run(const std::string& command) const { return state_->exec(command); }
  // The next runs fail with this text, or (with `hold`) wait this long first.
  void fail_with(std::string text, std::chrono::milliseconds hold = {}) {
    std::lock_guard lock(state_->mutex);
    state_->failure = std::move(text);
    state_->hold = hold;
  }
  void answer_normally() {
    std::lock_guard lock(state_->mutex);
    state_->failure.reset();
  }

 private:
  struct State {
    std::filesystem::path root;
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::optional<std::string> failure;
    std::chrono::milliseconds hold{};

    workspace::ExecResult exec(const std::string& command) {
      ++runs;
      std::optional<std::string> fail;
      std::chrono::milliseconds wait{};
      {
        std::lock_guard lock(mutex);
        fail = failure;
        wait = hold;
      }
      if (fail) {
        std::this_thread::sleep_for(wait);
        return std::unexpected(*fail);
      }
      const std::string path = fmt::format("{}:/usr/bin:/bin", (root / "bin").string());
      auto r = base::run({.argv = {"bash", "-c", command}, .env = {{"HOME", (root / "home").string()}, {"PATH", path}}});
      if (!r) return std::unexpected(r.error());
      if (r->exit_code != 0) return std::unexpected(fmt::format("exit {}: {}", r->exit_code.value_or(-1), r->err));
      return r->out;
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace td::ai::testing
