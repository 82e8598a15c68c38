#include "setup/cascade/step_runner.h"

#include <fmt/format.h>

#include "base/module_info.h"
#include "base/tasks.h"
#include "core/setup/store/step_list.h"

namespace td::setup {

base::Slot<StepBodies>& step_bodies() {
  static base::Slot<StepBodies> slot(base::unavailable, StepBodies{});
  return slot;
}
TD_LIST_SLOT(setup, step_bodies);

StepBody blocking_body(std::function<StepResult(const shell::AppHandle& app, const std::string& id)> body) {
  // Not a coroutine itself: the job owns copies of what it needs for as long as it runs.
  return [body = std::move(body)](shell::AppHandle app, std::string id) -> boost::asio::awaitable<StepResult> {
    std::string name = "setup-step " + id;
    return base::post_blocking(std::move(name), [body, app = std::move(app), id = std::move(id)] { return body(app, id); });
  };
}

bool is_step_id(std::string_view id) {
  for (const StepDef& def : all_step_defs()) {
    if (def.id == id) return true;
  }
  return false;
}

StepTable program_steps() { return step_bodies().get(); }

boost::asio::awaitable<StepResult> forward_wsl(shell::AppHandle app, std::string id) {
  return forward_wsl(program_steps(), std::move(app), std::move(id));
}

boost::asio::awaitable<StepResult> forward_wsl(StepTable bodies, shell::AppHandle app, std::string id) {
  const bool sample_prompt = id.size() >= 7 && id.starts_with("thread-");
  if (!is_step_id(id) && !sample_prompt) co_return std::unexpected(fmt::format("Unknown setup step: {}", id));
  StepBody body;
  if (sample_prompt) {
    body = bodies->sample_prompt;
  } else if (const auto it = bodies->steps.find(id); it != bodies->steps.end()) {
    body = it->second;
  }
  if (!body) co_return std::unexpected(fmt::format("{}: {}", id, base::kNotAvailable));
  co_return co_await body(std::move(app), std::move(id));
}

}  // namespace td::setup
