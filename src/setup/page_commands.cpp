#include "setup/page_commands.h"

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/editor_coordination.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "base/utf8.h"
#include "base/wslconfig.h"
#include "core/bridge/bridge.h"
#include "cloud/wslconfig_ledger.h"
#include "setup/cascade/banners.h"
#include "setup/cascade/cascade.h"
#include "setup/cascade/halt_screens.h"
#include "setup/cascade/step_runner.h"
#include "core/setup/store/derived_state.h"
#include "core/setup/store/legacy_store.h"
#include "core/setup/store/rfc3339_time.h"
#include "core/setup/store/step_store.h"
#include "core/telemetry/telemetry.h"
#include "workspace/image/workspace_import.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/network/networking_mode.h"

namespace td::setup {

namespace {

constexpr std::string_view kFirstStep = "ensure-workspace";

std::string text_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return {};
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A marker file holding the clock's time it was written; a failed write changes nothing else.
void write_marker(std::string_view name, const base::Clock& clock) {
  (void)base::write_file_atomic(base::dirs_path_pub(name), rfc3339_utc(clock.wall_now()), 0644);
}

void send_restart_banner(const shell::AppHandle& app, std::string_view title, std::string_view message) {
  if (!app) return;
  app->emit("setup-banner", {{"level", "info"},
                             {"title", title},
                             {"message", message},
                             {"actions", nlohmann::json::array({{{"id", "restart-now"},
                                                                 {"label", "Restart now"},
                                                                 {"command", "restart_now"}}})}});
}

// ---- run one step ------------------------------------------------------------------------------

boost::asio::awaitable<Answer> run_setup_step(CommandReach reach, nlohmann::json args, shell::AppHandle app) {
  const std::string id = text_arg(args, "stepId");
  // A Retry on the step where set-up stopped means "carry on from here", which is the cascade's
  // job: it skips what is done and records each step itself.
  if (!base::cascade_active() && legacy::is_first_unfinished_step(id)) {
    base::log("[install] Retry on '{}', the step setup stopped at: resuming setup from there", id);
    co_await clear_drama(app);
    nlohmann::json run = co_await run_all_wsl(app, false, reach.pacing);
    co_return nlohmann::ordered_json(std::move(run));
  }
  const StepResult result = co_await forward_wsl(reach.pacing.steps, app, id);
  if (!result) {
    mark_step_failed(id, result.error());
    co_return std::unexpected(result.error());
  }
  mark_step_done(id, *result);
  co_await clear_drama(app);
  nlohmann::ordered_json answer;
  answer["ok"] = true;
  answer["step_id"] = id;
  answer["output"] = *result;
  co_return answer;
}

// ---- reboot dialog -----------------------------------------------------------------------------

Answer reboot_notify(const nlohmann::json& args) {
  const std::string kind = text_arg(args, "kind");
  std::string_view message;
  if (kind == "reminder") {
    message =
        "Tessaren still needs a restart to finish setup. Open Tessaren and click Reboot now whenever you're ready.";
  } else if (kind == "warning") {
    message = "Rebooting in 1 minute. Open Tessaren Desktop to pause the reboot.";
  } else {
    base::log("[reboot] unknown reboot_notify kind '{}'", kind);
    return nullptr;
  }
  const auto sent = bridge::send_command("notify_user", {{"title", "Tessaren"}, {"message", message}});
  if (sent) {
    base::log("[reboot] VB notify sent ({})", kind);
  } else {
    base::log("[reboot] VB notify failed ({}): {}", kind, sent.error());
  }
  return nullptr;
}

// ---- consent and networking --------------------------------------------------------------------

// Turns mirrored networking back on from the set-up card: the user no longer keeps it off, and
// the key is set unless the file already asks for it.
std::expected<void, std::string> mirrored_turn_on() {
  cloud::wslconfig_set_mirrored_kept_off(false);
  const auto current = base::wslconfig_get_key("wsl2", "networkingMode");
  if (current && base::to_lower(*current) == "mirrored") return {};
  cloud::wslconfig_note_original("wsl2", "networkingMode", "mirrored");
  auto set = base::wslconfig_set_key("wsl2", "networkingMode", "mirrored");
  if (!set) return std::unexpected(set.error());
  base::log("[wslconfig] mirrored networking turned back on from the setup card");
  return {};
}

// The approved stop of the machine, its settling time and the refresh of its environment with the
// current ports; the outcomes are not examined.
void restart_and_refresh(const CommandReach& reach) {
  reach.pacing.workspace.network.restart_user_approved();
  reach.pacing.clock.block_for(reach.restart_settle);
  (void)reach.pacing.workspace.environment.refresh(base::PortConfig::load());
}

Answer wsl_set_networking(const CommandReach& reach, const nlohmann::json& args) {
  const std::string mode = base::unicode_lower(text_arg(args, "mode"));
  if (mode != "nat" && mode != "mirrored") return std::unexpected(fmt::format("unknown networking mode '{}'", mode));
  cloud::wslconfig_note_original("wsl2", "networkingMode", mode);
  if (auto set = base::wslconfig_set_key("wsl2", "networkingMode", mode); !set) return std::unexpected(set.error());
  cloud::wslconfig_set_mirrored_kept_off(mode == "nat");
  base::log("[net] Settings: the user chose networkingMode={}; restarting WSL to apply it", mode);
  restart_and_refresh(reach);
  const std::string live = base::live_wsl_net_mode();
  base::log("[net] Settings: WSL restarted, live mode now '{}' (chose '{}')", live, mode);
  return live;
}

Answer wsl_restart_for_mirrored(const CommandReach& reach) {
  restart_and_refresh(reach);
  base::log("[net] WSL restarted from Your AIs to try mirrored again; live mode now '{}'", base::live_wsl_net_mode());
  return nullptr;
}

Answer nat_continue(const CommandReach& reach) {
  write_marker("nat-chosen.txt", reach.pacing.clock);
  reach.pacing.recorder.error_screen("ipv6_off_mirrored", std::string(kFirstStep), "continue_nat");
  base::log("[net] the person chose to continue without IPv6: setup goes on in NAT mode");
  reset_downstream(kFirstStep);
  return nullptr;
}

// The host has no Windows feature to switch on: the attempt is still recorded as made (the halt
// explainer reads the marker) and reported, but nothing changed, so no restart is offered.
Answer virtualization_repair(const CommandReach& reach) {
  write_marker("virt-repair-tried.txt", reach.pacing.clock);
  base::log("[virt] repair (VirtualMachinePlatform + hypervisorlaunchtype auto): {}", "");
  reach.pacing.recorder.error_screen("virtualization_repair", std::string(kFirstStep), "ran");
  return std::unexpected(std::string(kNoWindowsSetting));
}

Answer ipv6_enable_for_mirrored(const CommandReach& reach) {
  write_marker("ipv6-fix-tried.txt", reach.pacing.clock);
  base::log("[net] turn IPv6 back on for mirrored networking (DisabledComponents=0x20, vEthernet bindings): {}", "");
  reach.pacing.recorder.error_screen("ipv6_off_mirrored", std::string(kFirstStep), "turn_on");
  return std::unexpected(std::string(kNoWindowsSetting));
}

// ---- restart answers and halt-screen buttons ---------------------------------------------------

Answer restart_later(const CommandReach& reach, const shell::AppHandle& app) {
  base::log("[reboot] user chose Restart later; no reminders, setup resumes after their next restart");
  send_restart_banner(app, "Restart when you are ready",
                      "WSL2 is enabled and your progress is saved. Restart Windows whenever it suits you; Tessaren "
                      "finishes setup automatically afterwards.");
  reach.pacing.recorder.restart_later();
  return nullptr;
}

// Stopping the machine under a running cascade would fail the step it is on; the hold keeps a
// cascade from starting until the machine is back in a known state.
Answer wsl_restart_for_setup(const CommandReach& reach) {
  auto hold = try_hold_run_lock();
  if (!hold) return std::unexpected(std::string(kLockedBySetup));
  reach.pacing.workspace.network.restart_user_approved();
  reset_downstream(kFirstStep);
  return nullptr;
}

Answer workspace_clear_half_built(const CommandReach& reach) {
  auto hold = try_hold_run_lock();
  if (!hold) return std::unexpected(std::string(kLockedBySetup));
  // The record of a completed set-up outlives a damaged step store: a machine that once worked is
  // never removed from here.
  std::error_code ec;
  if (std::filesystem::exists(base::dirs_path("setup-ever-completed.json"), ec) ||
      derived_setup_state_wsl(reach.pacing.clock) == "complete" || step_is_done("verify-setup")) {
    return std::unexpected(std::string("This workspace finished setting up once, so Tessaren will not remove it."));
  }
  auto removed = reach.pacing.workspace.removal.unregister();
  if (!removed) return std::unexpected(removed.error());
  base::log("[setup] rebuild workspace (never finished building): {}", *removed);
  reset_downstream(kFirstStep);
  return nullptr;
}

// ---- step snooze -------------------------------------------------------------------------------

Answer snooze_blocked_step(const nlohmann::json& args, const base::Clock& clock) {
  const std::string id = text_arg(args, "stepId");
  std::uint64_t minutes = 0;
  if (const auto it = args.find("durationMinutes"); it != args.end() && it->is_number_integer()) {
    minutes = it->get<std::uint64_t>();
  }
  // One read-change-write under the file's lock, so a reconcile or rollback in between is not lost.
  auto lock = base::lock_file(legacy::state_path());
  StepMap map = legacy::load_state();
  const auto it = map.find(id);
  if (it == map.end()) return std::unexpected(fmt::format("step '{}' not found", id));
  StepState& state = it->second;
  if (state.status != StepStatus::blocked) {
    return std::unexpected(fmt::format("step '{}' is not Blocked (status={})", id, status_log_name(state.status)));
  }
  const auto until = clock.wall_now() + std::chrono::minutes(minutes);
  nlohmann::json metadata = state.blocked_metadata.value_or(nlohmann::json::object());
  if (metadata.is_null()) metadata = nlohmann::json::object();
  if (metadata.is_object()) metadata["snoozed_until"] = rfc3339_utc(until);
  state.blocked_metadata = std::move(metadata);
  legacy::save_state(map);
  return nullptr;
}

using Handler = std::function<Answer(const CommandReach& reach, const nlohmann::json& args, const shell::AppHandle& app)>;

const std::map<std::string_view, Handler, std::less<>>& handlers() {
  using R = const CommandReach&;
  using J = const nlohmann::json&;
  using H = const shell::AppHandle&;
  static const std::map<std::string_view, Handler, std::less<>> table = {
      {"reboot_notify", [](R, J args, H) { return reboot_notify(args); }},
      {"reboot_dialog_heartbeat", [](R, J, H) -> Answer { return nullptr; }},
      {"wslconfig_allow", [](R, J, H) -> Answer {
         cloud::wslconfig_answer(true);
         return nullptr;
       }},
      {"wslconfig_decline", [](R, J, H) -> Answer {
         cloud::wslconfig_answer(false);
         return nullptr;
       }},
      {"mirrored_turn_on", [](R, J, H) -> Answer {
         auto on = mirrored_turn_on();
         if (!on) return std::unexpected(on.error());
         return nullptr;
       }},
      {"wsl_set_networking", [](R reach, J args, H) { return wsl_set_networking(reach, args); }},
      {"wsl_restart_for_mirrored", [](R reach, J, H) { return wsl_restart_for_mirrored(reach); }},
      {"nat_continue", [](R reach, J, H) { return nat_continue(reach); }},
      {"virtualization_repair", [](R reach, J, H) { return virtualization_repair(reach); }},
      {"ipv6_enable_for_mirrored", [](R reach, J, H) { return ipv6_enable_for_mirrored(reach); }},
      {"wsl_install_consent", [](R, J, H) -> Answer {
         base::log("[wsl-prereq] the person pressed Install WSL: one install attempt allowed");
         return nullptr;
       }},
      {"restart_later", [](R reach, J, H app) { return restart_later(reach, app); }},
      {"wsl_restart_for_setup", [](R reach, J, H) { return wsl_restart_for_setup(reach); }},
      {"workspace_clear_half_built", [](R reach, J, H) { return workspace_clear_half_built(reach); }},
      {"snooze_blocked_step", [](R reach, J args, H) { return snooze_blocked_step(args, reach.pacing.clock); }},
      {"intro_dense", [](R, J, H) -> Answer { return nullptr; }},
      {"telemetry_halt_button", [](R reach, J args, H) -> Answer {
         telemetry_halt_button(text_arg(args, "button"), reach.pacing.recorder);
         return nullptr;
       }},
      {"get_halt_banner", [](R, J, H) -> Answer {
         auto banner = get_halt_banner();
         if (!banner) return nullptr;
         return nlohmann::ordered_json(*banner);
       }},
  };
  return table;
}

}  // namespace

Answer answer_page_command(const CommandReach& reach, std::string_view name, const nlohmann::json& args,
                           const shell::AppHandle& app) {
  const auto& table = handlers();
  const auto it = table.find(name);
  if (it == table.end()) return std::unexpected(std::string(base::kNotAvailable));
  return it->second(reach, args, app);
}

const AwaitedCommand* awaited_page_command(std::string_view name) {
  static const std::map<std::string_view, AwaitedCommand, std::less<>> table = {
      {"run_setup_step", &run_setup_step},
  };
  const auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace td::setup
