/*
 * Fills the table the step runner works from, wrapping plain functions as blocking bodies bound to
 * this one SetupSteps, while add_proving_steps puts in its own.
 */
#include "setup/steps/open_welcome_step.h"
#include "setup/steps/sample_prompt_steps.h"
#include "setup/steps/setup_steps.h"
#include "setup/steps/verify_setup_step.h"

namespace td::setup {

StepBodies SetupSteps::bodies() const {
  StepBodies bodies;
  const auto add = [&](const char* id, StepResult (*body)(const SetupSteps&, const shell::AppHandle&)) {
    // The id is dropped because each function serves one step. Assignment by key means a later
    // entry with the same id replaces the earlier one.
    bodies.steps[id] = blocking_body([this, body](const shell::AppHandle& app, const std::string&) { return body(*this, app); });
  };
  add("ensure-workspace", ensure_workspace);
  add("wait-codeserver", wait_codeserver);
  add("os-baseline", os_baseline);
  add("update-packages", update_packages);
  add("ensure-velk-bridge-cli", ensure_velk_bridge_cli);
  add("test-direct-connect", test_direct_connect);
  add("test-relay", test_relay);
  add_proving_steps(*this, bodies);
  add("verify-setup", verify_setup);
  add("open-welcome", open_welcome);
  // One body answers for many samples, so here the id is passed on.
  bodies.sample_prompt = blocking_body(
      [this](const shell::AppHandle& app, const std::string& id) { return sample_prompt_action(clock_, app, id); });
  return bodies;
}

}  // namespace td::setup
