#include "app/commands/command_table.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/commands/app_commands.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/tasks.h"
#include "base/clock.h"
#include "cloud/cloud.h"
#include "control/url_opener.h"
#include "core/desktop/desktop.h"
#include "setup/setup.h"
#include "core/updater/updater.h"
#include "core/windows/windows.h"
#include "workspace/runtime/workspace_stats.h"

namespace td::app {

struct CommandTable::Owned {
  Owned(setup::Commands setup_commands, workspace::MachineListing machine_listing, control::UrlOpener url_opener,
        const workspace::ServiceWaits& service_waits, telemetry::Sender& sender,
        workspace::ManagementRunner& management_runner, cloud::CommandReach cloud_reach)
      : setup(setup::program_commands(service_waits, management_runner, sender, std::move(setup_commands))),
        listing(std::move(machine_listing)),
        opener(std::move(url_opener)),
        waits(service_waits),
        telemetry(sender),
        runner(management_runner),
        cloud(cloud_reach) {}

  // The statistics are made on the first get_container_stats, as the runtime's were, and kept.
  workspace::WorkspaceStats& stats() const {
    std::call_once(stats_made, [this] { stats_ = workspace::make_workspace_stats(runner, waits, base::system_clock(), listing); });
    return *stats_;
  }

  setup::Commands setup;
  workspace::MachineListing listing;
  control::UrlOpener opener;
  const workspace::ServiceWaits& waits;
  telemetry::Sender& telemetry;
  workspace::ManagementRunner& runner;
  // What the cloud's commands reach; its sender is `telemetry`.
  cloud::CommandReach cloud;

 private:
  mutable std::once_flag stats_made;
  mutable std::shared_ptr<workspace::WorkspaceStats> stats_;
};

namespace {

using T = ArgType;
using A = Answer;
constexpr Runs M = Runs::main;
constexpr Runs K = Runs::task;
using O = Owner;

ArgDef req(std::string_view key, ArgType type) { return {key, type, false}; }
ArgDef opt(std::string_view key, ArgType type) { return {key, type, true}; }

std::vector<CommandDef> build_defs() {
  const ArgDef runtime{"runtime", T::runtime_state, false};
  const ArgDef updater{"state", T::updater_state, false};
  return {
      {"first_run_skip", M, {}, A::null, false, O::setup},
      {"focus_signin_window", K, {}, A::boolean, false, O::setup},
      {"first_run_intro_active", M, {}, A::boolean, false, O::setup},
      {"glass_set_interactive_rects", M, {req("rects", T::rects)}, A::null, false, O::app},
      {"get_runtime_ports", M, {}, A::object, false, O::app},
      {"get_container_status", K, {runtime}, A::object, true, O::updater},
      {"get_container_stats", K, {runtime}, A::object, true, O::app},
      {"start_container", K, {runtime}, A::object, true, O::updater},
      {"stop_container", K, {runtime}, A::object, true, O::updater},
      {"claude_auth_live", M, {}, A::object, false, O::cloud},
      {"claude_auth_bring_front", M, {}, A::boolean, false, O::cloud},
      {"claude_auth_dismiss", M, {}, A::null, false, O::cloud},
      {"setup_and_start", K, {runtime}, A::object, true, O::updater},
      {"get_proxy_base_url", M, {}, A::text, false, O::app},
      {"get_wiki_base", M, {}, A::text, false, O::app},
      {"get_icon_search_base", M, {}, A::text, false, O::app},
      {"get_ports", M, {}, A::object, false, O::app},
      {"webview_eval", K, {req("js", T::text)}, A::text, true, O::windows},
      {"panel_webview_sync", K,
       {req("panelId", T::text), req("url", T::text), req("x", T::number), req("y", T::number), req("w", T::number),
        req("h", T::number), req("visible", T::boolean)},
       A::object, true, O::windows},
      {"panel_webview_nav", K, {req("panelId", T::text), req("action", T::text), opt("url", T::text)}, A::object, true, O::windows},
      {"panel_webview_close", K, {req("panelId", T::text)}, A::object, true, O::windows},
      {"webview_eval_iframe", K, {req("iframeSelector", T::text), req("js", T::text)}, A::text, true, O::windows},
      {"auth_proxy", K, {req("path", T::text), req("method", T::text), opt("body", T::any)}, A::object, true, O::cloud},
      {"auth_intent_start", K, {opt("force", T::boolean), opt("reason", T::text)}, A::object, true, O::cloud},
      {"auth_intent_poll", K, {req("token", T::text)}, A::object, true, O::cloud},
      {"auth_browser_state", M, {}, A::object, false, O::cloud},
      {"reboot_dialog_heartbeat", M, {}, A::null, false, O::setup},
      {"reboot_notify", K, {req("kind", T::text)}, A::null, false, O::setup},
      {"auth_ttl_log", M, {req("event", T::text), req("elapsedSecs", T::number), opt("claimedTtlSecs", T::number)},
       A::null, false, O::cloud},
      {"save_zoom_level", M, {req("level", T::number)}, A::null, false, O::app},
      {"log_frontend_error", M, {req("error", T::text)}, A::null, false, O::app},
      {"get_editor_last_folder", M, {}, A::text_or_null, false, O::updater},
      {"open_in_browser_profile", K,
       {req("url", T::text), req("profileDir", T::text), req("browser", T::text), opt("fresh", T::boolean)},
       A::object, true, O::control},
      {"open_velk_desktop", K, {}, A::object, true, O::cloud},
      {"tray_host_present", M, {}, A::boolean, false, O::app},
      {"quit_tessaren", M, {}, A::null, false, O::app},
      {"focus_td_main_window", M, {}, A::null, false, O::app},
      {"open_webview_window", K, {req("url", T::text)}, A::object, true, O::windows},
      {"open_in_vrix", K, {req("url", T::text)}, A::object, true, O::cloud},
      {"get_setup_state", M, {}, A::text, false, O::setup},
      {"set_ports", M, {req("ports", T::any)}, A::null, true, O::app},
      {"check_port", M, {req("port", T::u16)}, A::object, false, O::app},
      {"set_setup_state", M, {req("state", T::text)}, A::null, true, O::setup},
      {"check_replay_credentials", M, {}, A::object, true, O::cloud},
      {"velk_session_local", M, {}, A::object, false, O::cloud},
      {"replay_velk_login", K, {}, A::object, false, O::cloud},
      {"preview_approval_toast", K, {}, A::null, true, O::cloud},
      {"set_launch_on_boot", K, {req("enabled", T::boolean)}, A::null, true, O::updater},
      {"launch_on_boot_sync", K, {req("stored", T::boolean)}, A::object, true, O::updater},
      {"get_setup_steps", M, {}, A::list, false, O::setup},
      {"get_setup_phase_names", M, {}, A::object, false, O::setup},
      {"run_setup_step", K, {req("stepId", T::text), opt("manual", T::boolean)}, A::object, true, O::setup},
      {"rollback_setup_step", K, {req("stepId", T::text)}, A::object, true, O::setup},
      {"run_all_setup_steps", K, {opt("force", T::boolean)}, A::object, true, O::setup},
      {"rollback_all_install_steps", K, {}, A::object, true, O::setup},
      {"reset_install_steps", M, {}, A::object, true, O::setup},
      {"screenshot_panel", K, {req("panel", T::text)}, A::object, true, O::setup},
      {"webview_click", K, {req("x", T::number), req("y", T::number), opt("label", T::text)}, A::object, true, O::windows},
      {"webview_hover", K, {req("x", T::number), req("y", T::number), opt("label", T::text)}, A::object, true, O::windows},
      {"webview_find_element", K, {opt("selector", T::text), opt("text", T::text), opt("iframe", T::text)}, A::object,
       true, O::windows},
      {"webview_send_keys", K, {req("keys", T::text)}, A::object, true, O::windows},
      {"virgin_probe", K, {}, A::object, true, O::setup},
      {"virgin_reset", K, {req("options", T::any)}, A::object, true, O::setup},
      {"get_blocked_steps", K, {}, A::list, true, O::setup},
      {"restart_now", K, {}, A::null, true, O::app},
      {"restart_later", K, {}, A::null, false, O::setup},
      {"wslconfig_allow", K, {}, A::null, false, O::setup},
      {"wslconfig_decline", K, {}, A::null, false, O::setup},
      {"mirrored_turn_on", K, {}, A::null, true, O::setup},
      {"wsl_restart_for_setup", K, {}, A::null, true, O::setup},
      {"virtualization_repair", K, {}, A::null, false, O::setup},
      {"ipv6_enable_for_mirrored", K, {}, A::null, true, O::setup},
      {"wsl_install_consent", K, {}, A::null, false, O::setup},
      {"workspace_clear_half_built", K, {}, A::null, true, O::setup},
      {"nat_continue", K, {}, A::null, false, O::setup},
      {"wsl_restart_for_mirrored", K, {}, A::null, false, O::setup},
      {"wsl_set_networking", K, {req("mode", T::text)}, A::text, true, O::setup},
      {"intro_dense", K, {req("on", T::boolean)}, A::null, false, O::setup},
      {"get_halt_banner", M, {}, A::object_or_null, false, O::setup},
      {"telemetry_halt_button", M, {req("button", T::text)}, A::null, false, O::setup},
      {"snooze_blocked_step", K, {req("stepId", T::text), req("durationMinutes", T::u32)}, A::null, true, O::setup},
      {"toggle_console", M, {req("show", T::boolean)}, A::null, true, O::windows},
      {"is_console_visible", M, {}, A::boolean, false, O::windows},
      {"open_devtools", M, {}, A::null, true, O::app},
      {"get_about_info", K, {}, A::object, false, O::updater},
      {"resolve_permission", K, {req("id", T::text), req("action", T::text)}, A::boolean, false, O::cloud},
      {"resolve_permission_detail", K, {req("id", T::text), req("action", T::text)}, A::object, false, O::cloud},
      {"report_problem", K,
       {opt("title", T::text), opt("note", T::text), opt("context", T::text), opt("appName", T::text)}, A::object,
       true, O::cloud},
      {"permission_taskbar", M, {req("pending", T::u32)}, A::boolean, false, O::cloud},
      {"open_settings_window", M, {opt("section", T::text), opt("via", T::text)}, A::null, false, O::windows},
      {"open_profile_window", M, {}, A::null, false, O::windows},
      {"open_ports_window", M, {}, A::null, false, O::windows},
      {"disk_reclaim_answer", M, {req("shutdown", T::boolean)}, A::null, false, O::updater},
      {"disk_reclaim_status", M, {}, A::object, false, O::updater},
      {"disk_reclaim_start", K, {runtime}, A::null, true, O::updater},
      {"disk_reclaim_estimate", K, {}, A::object, false, O::updater},
      {"updater_set_mode", M, {req("mode", T::text)}, A::null, true, O::updater},
      {"updater_install", K, {updater}, A::null, true, O::updater},
      {"updater_get_status", M, {updater}, A::object, false, O::updater},
      {"updater_check_now", K, {updater}, A::object, true, O::updater},
      {"annotate_desktop_remember", M, {opt("tool", T::text), opt("color", T::text), opt("mode", T::text)}, A::null,
       false, O::app},
      {"annotate_desktop_set_lock", M, {req("on", T::boolean)}, A::null, false, O::app},
      {"annotate_desktop_close_preview", M, {}, A::null, false, O::app},
      {"annotate_desktop_reveal", M, {}, A::null, false, O::desktop},
      {"annotate_desktop_copy_again", K, {}, A::null, true, O::desktop},
      {"annotate_desktop_last", M, {}, A::object, false, O::desktop},
      {"clipboard_set_text", K, {req("text", T::text)}, A::null, true, O::desktop},
      {"clipboard_set_png", K, {req("png", T::text)}, A::null, true, O::desktop},
      {"annotate_desktop_ready", M, {}, A::null, false, O::app},
      {"annotate_desktop_frozen", M, {}, A::object, false, O::desktop},
      {"annotate_desktop_start", M, {opt("mode", T::text), opt("tool", T::text)}, A::null, false, O::desktop},
      {"annotate_desktop_close", M, {}, A::null, false, O::desktop},
      {"annotate_desktop_finish", K, {req("png", T::text)}, A::object, true, O::desktop},
      {"annotate_desktop_capture", K,
       {req("x", T::i32), req("y", T::i32), req("w", T::i32), req("h", T::i32)}, A::text, true, O::desktop},
      {"voice_start_listening", K, {}, A::null, true, O::desktop},
      {"voice_stop_listening", K, {}, A::null, true, O::desktop},
  };
}

using DefIndex = std::map<std::string_view, const CommandDef*, std::less<>>;

const DefIndex& def_index() {
  static const DefIndex index = [] {
    DefIndex i;
    for (const auto& def : command_defs()) i.emplace(def.name, &def);
    return i;
  }();
  return index;
}

std::string args_error(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::array: return "a sequence";
    case nlohmann::json::value_t::object: return "a map";
    default: return "a value";
  }
}

std::string mismatch(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// A whole number in [low, high], or the reason it is not one.
std::expected<std::int64_t, std::string> whole_number(const nlohmann::json& value, std::int64_t low,
                                                      std::int64_t high, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(high)) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < low || v > high) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    return v;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::unexpected(mismatch(value, expected));
    if (d < static_cast<double>(low) || d > static_cast<double>(high)) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", value.dump(), expected));
    }
    return static_cast<std::int64_t>(d);
  }
  return std::unexpected(mismatch(value, expected));
}

// The read value of one present argument, or the reason it does not fit its type.
std::expected<nlohmann::json, std::string> convert(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case T::text:
      if (!value.is_string()) return std::unexpected(mismatch(value, "a string"));
      return value;
    case T::number:
      if (!value.is_number()) return std::unexpected(mismatch(value, "f64"));
      return value.get<double>();
    case T::boolean:
      if (!value.is_boolean()) return std::unexpected(mismatch(value, "a boolean"));
      return value;
    case T::u16: {
      auto v = whole_number(value, 0, 65535, "u16");
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    case T::u32: {
      auto v = whole_number(value, 0, 4294967295LL, "u32");
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    case T::i32: {
      auto v = whole_number(value, INT32_MIN, INT32_MAX, "i32");
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    case T::any: return value;
    case T::rects: {
      if (!value.is_array()) return std::unexpected(mismatch(value, "a sequence of rectangles"));
      nlohmann::json out = nlohmann::json::array();
      for (const auto& rect : value) {
        if (!rect.is_array()) return std::unexpected(mismatch(rect, "a rectangle [x, y, width, height]"));
        if (rect.size() != 4) {
          return std::unexpected(
              fmt::format("invalid length {}, expected a rectangle [x, y, width, height]", rect.size()));
        }
        nlohmann::json r = nlohmann::json::array();
        for (const auto& part : rect) {
          auto v = whole_number(part, INT32_MIN, INT32_MAX, "i32");
          if (!v) return std::unexpected(v.error());
          r.push_back(*v);
        }
        out.push_back(std::move(r));
      }
      return out;
    }
    case T::runtime_state:
    case T::updater_state: return nullptr;
  }
  return std::unexpected(std::string("unknown argument type"));
}

std::atomic<bool>& placed_flag(SharedState which) {
  // The program has one workspace runtime state, placed into the pages once.
  static std::atomic<bool> runtime{false};
  // The program has one updater state, placed into the pages once.
  static std::atomic<bool> updater{false};
  return which == SharedState::workspace_runtime ? runtime : updater;
}

// The commands the application answers itself.
const CommandHandlers& own_handlers() {
  static const CommandHandlers handlers = [] {
    CommandHandlers h;
    add_app_commands(h);
    add_port_commands(h);
    add_setup_commands(h);
    return h;
  }();
  return handlers;
}

CommandResult answer(const CommandTable::Owned& owned, const CommandDef& def, const CommandArgs& args,
                     const shell::AppHandle& app) {
  switch (def.owner) {
    case Owner::app: {
      if (def.name == "get_container_stats") return container_stats_answer(owned.stats());
      const auto it = own_handlers().find(def.name);
      if (it == own_handlers().end()) return std::unexpected(std::string(base::kNotAvailable));
      return it->second(args, app);
    }
    case Owner::setup: return owned.setup.answer(def.name, args.values(), app);
    case Owner::windows: return windows::answer_command(def.name, args.values(), app);
    case Owner::cloud: return cloud::answer_command(def.name, args.values(), app, owned.cloud);
    case Owner::updater: return updater::answer_command(def.name, args.values(), app);
    case Owner::desktop: return desktop::answer_command(def.name, args.values(), app);
    // Its only command is a task, awaited in answer_task.
    case Owner::control: break;
  }
  return std::unexpected(std::string(base::kNotAvailable));
}

// A command whose owner is not in this build: a command that may reject says so; any other
// gives its empty answer, and the first such call of each command is logged.
CommandResult not_available_answer(const CommandDef& def) {
  if (def.may_reject) return std::unexpected(std::string(base::kNotAvailable));
  {
    // Each command's missing answer is logged once per process, whoever calls it.
    static std::mutex mutex;
    // Each command's missing answer is logged once per process, whoever calls it.
    static std::set<std::string_view> told;
    std::lock_guard lock(mutex);
    if (told.insert(def.name).second) base::log("[invoke] {}: {}", def.name, base::kNotAvailable);
  }
  switch (def.answer) {
    case A::boolean: return false;
    case A::object: return nlohmann::json{{"ok", false}, {"error", base::kNotAvailable}};
    case A::list: return nlohmann::json::array();
    case A::text: return std::string();
    default: return nullptr;
  }
}

// A task command's answer: awaited where its owner's answer is awaitable (set-up's, whose
// commands may wait for a whole set-up run; the windows', which await the main thread), otherwise the owner's answer on the blocking pool.
boost::asio::awaitable<CommandResult> answer_task(const CommandTable::Owned& owned, const CommandDef& def,
                                                  const CommandArgs& args, const shell::AppHandle& app) {
  if (def.owner == Owner::setup) co_return co_await owned.setup.run(std::string(def.name), args.values(), app);
  if (def.owner == Owner::control) {
    // The texts are checked as required; an optional flag left out is null here.
    const nlohmann::json& values = args.values();
    const auto fresh = values.find("fresh");
    auto opened = co_await owned.opener.open_in_browser_profile(
        values.value("url", std::string()), values.value("profileDir", std::string()),
        values.value("browser", std::string()), fresh != values.end() && *fresh == true);
    if (!opened) co_return std::unexpected(opened.error());
    co_return nlohmann::ordered_json(*opened);
  }
  if (def.owner == Owner::windows) {
    auto answered = co_await windows::run_command(std::string(def.name), args.values(), app);
    if (!answered) co_return std::unexpected(answered.error());
    co_return nlohmann::ordered_json(*answered);
  }
  auto blocking = [&owned, &def, &args, &app] { return answer(owned, def, args, app); };
  co_return co_await base::post_blocking(std::string(def.name), std::move(blocking));
}

CommandResult failed_answer(const CommandDef& def, const std::exception& e) {
  base::log("[invoke] {} failed: {}", def.name, e.what());
  return std::unexpected(fmt::format("{} failed: {}", def.name, e.what()));
}

void send_answer(const CommandDef& def, CommandResult result, shell::InvokeResponder& reply) {
  if (!result && result.error() == base::kNotAvailable) result = not_available_answer(def);
  if (result) {
    reply.resolve_ordered(*result);
  } else {
    reply.reject(result.error());
  }
}

// Reads the arguments, runs the owner's answer and replies, on the main thread.
void run_call(const CommandTable::Owned& owned, const CommandDef& def, const nlohmann::json& payload,
              shell::InvokeResponder& reply, const shell::AppHandle& app) {
  auto args = read_command_args(def, payload);
  if (!args) return reply.reject(args.error());
  CommandResult result = std::unexpected(std::string(base::kNotAvailable));
  try {
    result = answer(owned, def, *args, app);
  } catch (const std::exception& e) {
    result = failed_answer(def, e);
  }
  send_answer(def, std::move(result), reply);
}

// The same for a task command, as a task of the run time; it holds the owners' commands it was
// given for as long as it runs.
boost::asio::awaitable<void> run_task(std::shared_ptr<const CommandTable::Owned> owned, const CommandDef& def,
                                      nlohmann::json payload, shell::InvokeResponder reply, shell::AppHandle app) {
  auto args = read_command_args(def, payload);
  if (!args) {
    reply.reject(args.error());
    co_return;
  }
  CommandResult result = std::unexpected(std::string(base::kNotAvailable));
  try {
    result = co_await answer_task(*owned, def, *args, app);
  } catch (const std::exception& e) {
    result = failed_answer(def, e);
  }
  send_answer(def, std::move(result), reply);
}

}  // namespace

const std::vector<CommandDef>& command_defs() {
  static const std::vector<CommandDef> defs = build_defs();
  return defs;
}

const CommandDef* find_command(std::string_view name) {
  const auto& index = def_index();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::string CommandArgs::text(std::string_view key) const { return opt_text(key).value_or(""); }

std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  const auto& v = any(key);
  return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
}

double CommandArgs::number(std::string_view key) const { return opt_number(key).value_or(0); }

std::optional<double> CommandArgs::opt_number(std::string_view key) const {
  const auto& v = any(key);
  return v.is_number() ? std::optional(v.get<double>()) : std::nullopt;
}

bool CommandArgs::boolean(std::string_view key) const { return opt_boolean(key).value_or(false); }

std::optional<bool> CommandArgs::opt_boolean(std::string_view key) const {
  const auto& v = any(key);
  return v.is_boolean() ? std::optional(v.get<bool>()) : std::nullopt;
}

std::int64_t CommandArgs::integer(std::string_view key) const {
  const auto& v = any(key);
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

std::vector<std::array<std::int32_t, 4>> CommandArgs::rects(std::string_view key) const {
  std::vector<std::array<std::int32_t, 4>> out;
  const auto& v = any(key);
  if (!v.is_array()) return out;
  for (const auto& r : v) out.push_back({r[0].get<std::int32_t>(), r[1].get<std::int32_t>(), r[2].get<std::int32_t>(),
                                         r[3].get<std::int32_t>()});
  return out;
}

const nlohmann::json& CommandArgs::any(std::string_view key) const {
  static const nlohmann::json null_value;
  const auto it = values_.find(key);
  return it == values_.end() ? null_value : *it;
}

std::expected<CommandArgs, std::string> read_command_args(const CommandDef& def, const nlohmann::json& payload) {
  nlohmann::json values = nlohmann::json::object();
  for (const ArgDef& arg : def.args) {
    if (arg.type == T::runtime_state || arg.type == T::updater_state) {
      const auto which = arg.type == T::runtime_state ? SharedState::workspace_runtime : SharedState::updater_status;
      if (!shared_state_placed(which)) {
        return std::unexpected(args_error(
            arg.key, def.name,
            fmt::format("state not managed for field `{}` on command `{}`: the {} has to be placed in shared "
                        "application state before this command is used",
                        arg.key, def.name,
                        which == SharedState::workspace_runtime ? "workspace runtime" : "updater status")));
      }
      continue;
    }
    const auto found = payload.is_object() ? payload.find(arg.key) : payload.end();
    const bool absent = !payload.is_object() || found == payload.end() || (arg.optional && found->is_null());
    if (absent) {
      if (!arg.optional) {
        return std::unexpected(
            args_error(arg.key, def.name, fmt::format("command {} missing required key {}", def.name, arg.key)));
      }
      values[arg.key] = nullptr;
      continue;
    }
    auto value = convert(*found, arg.type);
    if (!value) return std::unexpected(args_error(arg.key, def.name, value.error()));
    values[arg.key] = std::move(*value);
  }
  return CommandArgs(std::move(values));
}

void place_shared_state(SharedState which, bool placed) { placed_flag(which).store(placed); }

bool shared_state_placed(SharedState which) { return placed_flag(which).load(); }

void CommandTable::handle(shell::InvokeCall call, shell::InvokeResponder reply, const shell::AppHandle& app) const {
  const CommandDef* def = find_command(call.command);
  if (!def) return reply.reject(shell::no_such_command_error(call.command));
  if (def->runs == Runs::main) return run_call(*owned_, *def, call.args, reply, app);
  // A task command may wait on the outside world (child processes, requests, a set-up run): it
  // holds neither the event loop nor a thread of the run time, and blocking work of its owner runs
  // on the blocking pool.
  base::spawn_task(std::string(def->name), run_task(owned_, *def, std::move(call.args), std::move(reply), app));
}

shell::InvokeHandler CommandTable::invoke_handler(shell::AppHandle app) const {
  return [this, app = std::move(app)](shell::InvokeCall call, shell::InvokeResponder reply) {
    handle(std::move(call), std::move(reply), app);
  };
}

CommandTable::CommandTable(Boundaries boundaries)
    : owned_(std::make_shared<const Owned>(std::move(boundaries.setup), std::move(boundaries.listing),
                                           std::move(boundaries.opener), boundaries.waits,
                                           boundaries.telemetry, boundaries.runner,
                                           cloud::CommandReach{.sender = boundaries.telemetry,
                                                               .sign_in = boundaries.sign_in,
                                                               .claude = boundaries.claude_auth,
                                                               .offline_log = boundaries.offline_log})) {}

}  // namespace td::app
