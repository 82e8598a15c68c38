/*
 * Serves the networking-consent question with one handler that gathers the current state and one
 * that takes the user's yes or no. Both look at the shared asking flag: while a question is
 * pending, the answer goes to cloud::wslconfig_answer; otherwise the POST handler itself updates
 * the kept-off mark and, on a yes, may write the networkingMode setting.
 */
#include "setup/wslconfig_consent_routes.h"

#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/editor_coordination.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/wslconfig.h"
#include "cloud/signin_probe.h"
#include "cloud/wslconfig_ledger.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::setup {
namespace {

using nlohmann::json;
using control::RouteCall;
using control::ok_json;
using Awaitable = control::RouteAnswer;

// An unset key becomes JSON null, so the page can tell it from a mode that was written down.
json networking_mode() {
  const auto mode = base::wslconfig_get_key("wsl2", "networkingMode");
  return mode ? json(*mode) : json(nullptr);
}

Awaitable get_consent(RouteCall&) {
  const bool on_nat = cloud::workspace_on_nat();
  // The answer has three values. Off NAT it is true without running the probe; on NAT it is the
  // probe's verdict, or null when the probe reached none. The probe runs on the blocking pool, so
  // this coroutine's thread stays free.
  json reachable = true;
  if (on_nat) {
    auto job = [] { return cloud::signin_probe().get()->run(); };
    const std::optional<bool> verdict = co_await base::post_blocking("signin-callback-probe", std::move(job));
    reachable = verdict ? json(*verdict) : json(nullptr);
  }
  co_return ok_json({{"ok", true},
                     {"signinReachable", reachable},
                     {"asking", cloud::wslconfig_asking().load()},
                     {"mirrored_kept_off", cloud::wslconfig_mirrored_kept_off()},
                     {"networkingMode", networking_mode()},
                     {"liveMode", base::live_wsl_net_mode()},
                     {"workspaceOnNat", on_nat},
                     {"ipv6Off", base::ipv6_blocks_mirrored_flag()},
                     {"_hints",
                      {{"note",
                        "Not used on Linux: the workspace machine shares the host network, so there is no "
                        "mirrored-networking setting and nothing here needs an answer."},
                       {"related", {"/setup/state", "/wsl/gui"}}}}});
}

Awaitable post_consent(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto it = body->is_object() ? body->find("allow") : body->end();
  // The object test comes first, so the iterator is read only when it came from find on an object.
  // {"allow": "yes"} and [] get an ordinary answer with ok false, whereas a body that can't be
  // read goes out as the error above.
  if (!body->is_object() || it == body->end() || !it->is_boolean()) {
    co_return ok_json({{"ok", false}, {"error", R"(body must be {"allow": true|false})"}});
  }
  const bool allow = it->get<bool>();
  // Read once, before the answer is handed on, so the branch taken and the was_asking value in the
  // reply agree even if the flag changes meanwhile.
  const bool was_asking = cloud::wslconfig_asking().load();
  bool wrote = false;
  if (was_asking) {
    cloud::wslconfig_answer(allow);
  } else {
    cloud::wslconfig_set_mirrored_kept_off(!allow);
    const auto current = base::wslconfig_get_key("wsl2", "networkingMode");
    // A refusal only sets the mark and leaves the setting alone. The comparison ignores case: with
    // "Mirrored" already set nothing is written and wrote stays false, while an unset key or "nat"
    // leads to a write.
    if (allow && !(current && base::iequals(*current, "mirrored"))) {
      // The ledger is told before the write, while the setting still has its earlier value.
      cloud::wslconfig_note_original("wsl2", "networkingMode", "mirrored");
      const auto written = base::wslconfig_set_key("wsl2", "networkingMode", "mirrored");
      // Two conditions: the call must have succeeded, and it must have returned true.
      wrote = written && *written;
      base::log("[wslconfig] mirrored networking turned back on by the user (wrote={})", wrote);
    }
  }
  co_return ok_json(
      {{"ok", true}, {"allow", allow}, {"was_asking", was_asking}, {"wrote", wrote}, {"_hints", {{"next", ""}}}});
}

}  // namespace

void install_wslconfig_consent_routes() {
  control::install_route_handlers({
      {control::keys::kGetSetupWslconfigConsent, &get_consent},
      {control::keys::kPostSetupWslconfigConsent, &post_consent},
  });
}

}  // namespace td::setup
