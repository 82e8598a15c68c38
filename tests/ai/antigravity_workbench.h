#pragma once

// The editor's workbench page on the frame bus, as Antigravity's compose runs reach it: the target
// search's probe finds it at code-server's address, and each compose run is answered with the next
// of the test's answers (the last one again once they run out). An answer that is a JSON text is
// the page's string result, any other value its JSON result, none a run the page never answers.
// The page can also be not there yet, for a number of target searches.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "support/scripted_frame_bus.h"

namespace td::ai::testing {

class AntigravityWorkbench {
 public:
  using Answer = std::optional<nlohmann::json>;
  static constexpr std::int64_t kContext = 3;

  explicit AntigravityWorkbench(std::vector<Answer> answers = {}) { answer(std::move(answers)); }

  void answer(std::vector<Answer> answers) {
    std::lock_guard lock(state_->mutex);
    state_->answers.assign(answers.begin(), answers.end());
  }
  // The next `searches` target searches find no workbench page (the editor is still loading).
  void absent_for(int searches) {
    std::lock_guard lock(state_->mutex);
    state_->absent = searches;
  }
  // The compose scripts the page ran, in order (the target search's probes left out).
  std::vector<std::string> runs() const {
    std::lock_guard lock(state_->mutex);
    return state_->runs;
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<Answer> answers;
    std::vector<std::string> runs;
    int absent = 0;
  };

  // Read at each probe: the fixture may choose code-server's port after the bus is up.
  static std::string origin() { return fmt::format("http://localhost:{}", base::get_runtime_ports().code_server); }
  static std::string address() { return origin() + "/?folder=/work"; }
  static webview::FrameEval frame(const nlohmann::json& value) {
    const bool text = value.is_string();
    return {.origin = origin(),
            .url = address(),
            .value = text ? value.get<std::string>() : value.dump(),
            .ctx = kContext,
            .ok = true,
            .json = !text};
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  td::test::ScriptedFrameBus bus_{[state = state_](const std::string& script) -> std::vector<webview::FrameEval> {
    std::lock_guard lock(state->mutex);
    if (script == "location.href") {
      if (state->absent > 0) {
        --state->absent;
        return {};
      }
      return {frame(address())};
    }
    state->runs.push_back(script);
    if (state->answers.empty()) return {};
    const Answer next = state->answers.front();
    if (state->answers.size() > 1) state->answers.pop_front();
    if (!next) return {};
    return {frame(*next)};
  }};
};

}  // namespace td::ai::testing
