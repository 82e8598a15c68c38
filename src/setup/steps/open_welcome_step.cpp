#include "setup/steps/open_welcome_step.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/container_binding.h"
#include "net/http_client.h"
#include "setup/cascade/step_log.h"
#include "setup/gates/editor_gates.h"
#include "setup/gates/link_gates.h"
#include "setup/steps/setup_steps.h"

namespace td::setup {

namespace {

using nlohmann::json;

constexpr int kTries = 5;
constexpr int kChecksPerTry = 5;
constexpr std::array<const char*, 3> kCleanLayoutActions = {"close-primary-sidebar", "close-bottom-panel",
                                                            "close-secondary-sidebar"};

std::string action_body(std::string_view action) { return json{{"action", action}}.dump(); }

std::string demo_url(const base::PortConfig& ports) {
  return fmt::format("http://{}:{}/demo/run", ports.loopback_host(), ports.control);
}

bool welcome_tab_present(const net::HttpClient& http, const std::string& tabs_url, std::chrono::milliseconds limit) {
  const auto answer = proxy_get(http, tabs_url, limit);
  return answer && welcome_tab_listed(answer->body);
}

}  // namespace

bool welcome_tab_listed(std::string_view tabs_answer) {
  const json answer = json::parse(tabs_answer, nullptr, false);
  if (!answer.is_object()) return false;
  const auto tabs = answer.find("tabs");
  if (tabs == answer.end() || !tabs->is_array()) return false;
  for (const json& tab : *tabs) {
    if (!tab.is_object()) continue;
    const auto name = tab.find("name");
    if (name != tab.end() && name->is_string() && base::iequals(name->get_ref<const std::string&>(), "welcome")) {
      return true;
    }
  }
  return false;
}

StepResult open_welcome(const SetupSteps& steps, const shell::AppHandle& app) {
  const LinkGates& gates = steps.link_gates();
  if (auto link = gates.precheck_live_link(app); !link) return link;
  if (auto synced = gates.precheck_workspace_synced(app); !synced) return synced;

  const LinkGates::Options& timing = gates.options();
  WslStepLog log("open-welcome", app, steps.clock());
  const base::PortConfig ports = base::PortConfig::load();
  const std::string layout_key = control::get_owner_repo();
  log.log("Opening welcome.html and verifying the 'Welcome' tab actually appears (hard gate).");

  if (!gates.editor().ensure_editor_api_live(app)) {
    log.log("  ✗ Editor frontend (:8821) never came up — can't open the Welcome tab. HALTING.");
    return std::unexpected(log.finish());
  }

  const std::string demo = demo_url(ports);
  const std::string tabs_url = fmt::format("http://{}:{}/api/workspaces/editor/{}/current/tabs",
                                           ports.loopback_host(), ports.proxy, layout_key);
  const auto post = [&](std::string_view action, std::chrono::milliseconds limit) {
    return demo_post(gates.http(), demo, action_body(action), limit);
  };

  bool verified = false;
  for (int attempt = 1; attempt <= kTries && !verified; ++attempt) {
    gates.pause(timing.welcome_try_pause);
    // The answer decides nothing (a 409 while the page reconnects may still open the tab): it is
    // only told.
    if (const auto answer = post("open-welcome", timing.demo_limit); !answer) {
      log.log(fmt::format("    open-welcome via POST /demo/run (try {}/5) → request error: {}", attempt, answer.error()));
    } else {
      log.log(fmt::format("    open-welcome via POST /demo/run (try {}/5) → HTTP {} {}", attempt, answer->status,
                          base::utf8_prefix(answer->body, 180)));
    }
    for (int check = 1; check <= kChecksPerTry; ++check) {
      gates.pause(timing.welcome_check_pause);
      if (!welcome_tab_present(gates.http(), tabs_url, timing.request_limit)) continue;
      verified = true;
      log.log("  ✓ VERIFIED: the 'Welcome' tab is open in the workspace.");
      for (const char* action : kCleanLayoutActions) (void)post(action, timing.demo_limit);
      log.log("  ✓ re-applied the clean editor layout (any pane reload during setup resets it)");
      break;
    }
    if (!verified) log.log(fmt::format("  … 'Welcome' tab not visible yet after try {}/5", attempt));
  }

  if (!verified) {
    log.log("  ✗ welcome.html never opened (no 'Welcome' tab after 5 tries). HALTING: this is the gate that stops "
            "false 'done'.");
    return std::unexpected(log.finish());
  }
  (void)demo_post(gates.http(), demo_url(base::PortConfig::load()), action_body("merge-editor-groups"),
                  net::HttpRequest{}.timeout);
  log.log("  ✓ clean landing: merged editor groups into one (single-pane workspace).");
  return log.finish();
}

}  // namespace td::setup
