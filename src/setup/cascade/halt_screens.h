#pragma once

// What the user sees when set-up stops for good: the failure text turned into a halt screen
// (title, body, the retry button's label and extra actions), the halt banner that carries it to
// the pages, the last such banner for a page that opens later, and the telemetry of halt screens
// and of the buttons pressed on them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/telemetry/telemetry.h"
#include "setup/cascade/step_runner.h"
#include "workspace/image/image_source.h"

namespace td::setup {

struct HaltScreen {
  std::string title;
  std::string body;
  std::string retry_label = "Run setup again";
  nlohmann::json actions = nlohmann::json::array();
};

// What the cascade knows of the host's virtualization when a step fails with a virtualization
// error. This platform never names a vendor and never reads the flag as false, so the facts do
// not change which screen is chosen.
struct VirtFacts {
  std::optional<std::string> hypervisor_vendor;
  std::optional<bool> cpu_virtualization;  // none: undetermined
};

// Never fails: every failure gets a screen, the fallback at worst. Reads the live disk check of
// `image` and the last image import's output where a rule needs them.
HaltScreen halt_explainer(std::string_view step_id, const StepFailure& failure, const std::optional<VirtFacts>& facts,
                          const workspace::ImageChecks& image);

bool is_virtualization_error(std::string_view step_id, std::string_view failure);
std::optional<std::string> workspace_failure_fix(std::string_view step_id, std::string_view failure);
HaltScreen linux_download_card(std::string_view failure);

// Why one try failed, at most 160 characters: the last "✗" line of the failure text, else its
// last line.
std::string retry_reason(std::string_view failure);
// Whether an action asks the page to show only itself (no retry, no going on without set-up).
bool only_action(const nlohmann::json& actions);
bool offer_report(std::string_view title, std::string_view body);

// The halt banner: {actions, level "error", message, report, retry_label, step, title}.
nlohmann::json halt_banner(std::string_view step_id, const HaltScreen& screen);

// (screen id, step) of a halt banner, for telemetry.
std::pair<std::string, std::string> halt_screen_of(const nlohmann::json& banner);

// Keeps a copy as the last halt banner and reports the screen to telemetry.
void remember_halt_banner(const nlohmann::json& banner, const telemetry::CascadeRecorder& recorder);
// The last halt banner; none before the first halt and after a run began its steps.
std::optional<nlohmann::json> get_halt_banner();
void clear_halt_banner();
// A button pressed on the halt screen (its name cleaned to at most 40 of [A-Za-z0-9_-]);
// nothing when no halt banner is kept.
void telemetry_halt_button(std::string_view button, const telemetry::CascadeRecorder& recorder);

}  // namespace td::setup
