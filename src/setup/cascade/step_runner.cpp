#include "setup/cascade/step_runner.h"

#include <fmt/format.h>

#include "base/module_info.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "core/setup/store/step_list.h"

namespace td::setup {

base::Slot<StepBodies>& step_bodies() {
  // One install point for the whole process: entry/ installs the real step bodies here.
  static base::Slot<StepBodies> slot(base::unavailable, StepBodies{});
  return slot;
}
TD_LIST_SLOT(setup, step_bodies);

namespace {

using BlockingStep = std::function<StepResult(const shell::AppHandle& app, const std::string& id)>;

// A run dropped before its body ended (its caller's time-out, a cancelled cascade) leaves no
// current set-up step behind; the body itself runs on to its end on the pool.
class CurrentStepRelease {
 public:
  explicit CurrentStepRelease(std::string id) : id_(std::move(id)) {}
  ~CurrentStepRelease() {
    if (!ended_ && base::current_setup_step() == id_) base::set_current_setup_step("");
  }
  CurrentStepRelease(const CurrentStepRelease&) = delete;
  CurrentStepRelease& operator=(const CurrentStepRelease&) = delete;
  void ended() { ended_ = true; }

 private:
  std::string id_;
  bool ended_ = false;
};

boost::asio::awaitable<StepResult> run_blocking(BlockingStep body, shell::AppHandle app, std::string id) {
  CurrentStepRelease release(id);
  std::string name = "setup-step " + id;
  // The job owns copies of what it needs for as long as it runs. Named, not a temporary of the
  // awaited expression: this compiler destroys such temporaries twice.
  auto job = [body = std::move(body), app = std::move(app), id] { return body(app, id); };
  auto answer = base::post_blocking(std::move(name), std::move(job));
  StepResult result = co_await std::move(answer);
  release.ended();
  co_return result;
}

}  // namespace

StepBody blocking_body(BlockingStep body) {
  // Not a coroutine itself: run_blocking's frame owns its copies.
  return [body = std::move(body)](shell::AppHandle app, std::string id) -> boost::asio::awaitable<StepResult> {
    return run_blocking(body, std::move(app), std::move(id));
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
