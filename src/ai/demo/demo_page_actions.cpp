#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "ai/demo/demo_calls.h"
#include "ai/demo/scripts.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::ai::demo {

namespace {

using nlohmann::json;

// A script file's function expression called with one JSON argument object.
std::string called(std::string_view function, const json& args) {
  return fmt::format("(\n{}\n)({})", function, args.dump());
}

std::string cut(std::string_view text, std::size_t chars) { return std::string(base::utf8_prefix(text, chars)); }

constexpr std::string_view kInputSelector = "[aria-label='Message input']";
constexpr std::string_view kOpenSelector = "a[aria-label='Claude Code: Open']";
constexpr std::string_view kSubmitSelector = "button[type='submit'][data-permission-mode]";

// Where each outlined element lives.
std::string_view target_of(std::string_view selector) { return selector == kOpenSelector ? "workbench" : "claude"; }

// Picks the frame that holds the element. A target names several frames (the workbench page ranks
// before the chat web views inside it), so a clear without it would look in the wrong page.
std::string probe_of(std::string_view selector) {
  return fmt::format("document.querySelector({})", json(selector).dump());
}

std::string detail_of(const std::expected<webview::DemoResult, std::string>& outcome) {
  return outcome ? outcome->frame : outcome.error();
}

bool answered_true(const std::expected<webview::DemoResult, std::string>& outcome) {
  return outcome && outcome->value.is_boolean() && outcome->value.get<bool>();
}

// ---- highlights ----

struct Highlight {
  std::string_view action;
  std::string_view selector;
  std::string_view label;
};
constexpr std::array<Highlight, 3> kHighlights = {{
    {"highlight-input", kInputSelector, "highlight Claude chat input"},
    {"highlight-open", kOpenSelector, "highlight Claude-Open button"},
    {"highlight-submit", kSubmitSelector, "highlight Claude submit button"},
}};

boost::asio::awaitable<void> highlight(DemoRun& run, const Highlight& which) {
  const auto& calls = run.driver->calls();
  const std::string target(target_of(which.selector));
  const std::string probe = probe_of(which.selector);
  const std::string script = demo_highlight_js(which.selector);
  const auto outcome = co_await calls->eval(run.ports, target, probe, script);
  const bool ok = answered_true(outcome);
  if (ok) {
    // The page clears the outline itself after five seconds; this second clear only makes sure,
    // and nobody waits for it.
    const auto pause = run.driver->options().highlight_clear;
    auto clear = [calls, &clock = run.driver->clock(), ports = run.ports, target, probe,
                  selector = std::string(which.selector), pause]() -> boost::asio::awaitable<void> {
      co_await clock.sleep_for(pause);
      (void)co_await calls->eval(ports, target, probe, demo_clear_highlight_js(selector));
    };
    base::spawn_task("demo highlight clear", std::move(clear));
  } else {
    run.fail();
  }
  const std::string detail = ok ? fmt::format("highlighted (auto-clears 5s) ({})", detail_of(outcome))
                                : fmt::format("not found ({})", detail_of(outcome));
  run.add(api_step(which.label, target, probe, script, ok, detail, "primary"));
}

boost::asio::awaitable<void> clear_highlights(DemoRun& run, std::span<const std::string_view> selectors) {
  const auto& calls = run.driver->calls();
  for (const auto selector : selectors) {
    const std::string target(target_of(selector));
    const std::string probe = probe_of(selector);
    const std::string script = demo_clear_highlight_js(selector);
    const auto outcome = co_await calls->eval(run.ports, target, probe, script);
    // Nothing to clear (or the page's own clear came first) is not a failure of the action.
    run.add(api_step(fmt::format("clear highlight {}", selector), target, probe, script, answered_true(outcome),
                     fmt::format("cleared ({})", detail_of(outcome)), "primary"));
  }
}

// ---- editor commands ----

struct EditorCommand {
  std::string_view label;
  std::string_view command;
};

struct EditorCommandAction {
  std::string_view action;
  std::array<EditorCommand, 2> commands;  // an empty second command: only one
};

constexpr std::array<EditorCommandAction, 9> kEditorCommands = {{
    {"close-all-editors", {{{"all editor tabs", "workbench.action.closeAllEditors"}}}},
    {"close-welcome-tab", {{{"welcome/walkthrough tab", "workbench.action.closeAllEditors"}}}},
    {"close-other-editors", {{{"other editor tabs", "workbench.action.closeOtherEditors"}}}},
    {"merge-editor-groups", {{{"editor groups (merge into one)", "workbench.action.joinAllGroups"}}}},
    {"close-bottom-panel", {{{"bottom panel", "workbench.action.closePanel"}}}},
    {"close-primary-sidebar", {{{"primary sidebar (Explorer)", "workbench.action.closeSidebar"}}}},
    {"close-secondary-sidebar", {{{"secondary sidebar (Build with Agent)", "workbench.action.closeAuxiliaryBar"}}}},
    {"claude-clean-layout",
     {{{"primary sidebar (Explorer)", "workbench.action.closeSidebar"},
       {"secondary sidebar (Build with Agent)", "workbench.action.closeAuxiliaryBar"}}}},
    {"new-scratch-tab", {{{"new scratch (untitled) tab", "workbench.action.files.newUntitledFile"}}}},
}};

boost::asio::awaitable<void> editor_commands(DemoRun& run, const EditorCommandAction& which) {
  const auto& calls = run.driver->calls();
  for (const auto& [label, command] : which.commands) {
    if (command.empty()) continue;
    const auto answer = co_await calls->command(std::string(command));
    if (!answer) run.fail();
    json step = direct_step(which.action == "new-scratch-tab" ? std::string(label) : fmt::format("close {}", label),
                            "vscode_command (:8821)", answer.has_value());
    step["params"] = json{{"command", command}};
    step["detail"] = cut(answer ? *answer : answer.error(), 120);
    step["via"] = "velk-vscode :8821 (activity bar untouched)";
    run.add(std::move(step));
  }
}

// ---- activity bar ----

boost::asio::awaitable<void> pin_views(DemoRun& run, bool pinned) {
  const auto& calls = run.driver->calls();
  const std::string_view verb = pinned ? "restore" : "hide";
  const std::string probe = "(typeof indexedDB !== 'undefined')";
  const std::string script = demo_pinned_views_js(pinned);
  const auto outcome = co_await calls->eval(run.ports, "workbench", probe, script);
  json parsed = nullptr;
  if (outcome && outcome->value.is_string()) {
    parsed = json::parse(outcome->value.get<std::string>(), nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
  }
  const bool ok = outcome && parsed.is_object() && parsed.value("wrote", json()) == json(true);
  if (!ok) run.fail();
  run.add(api_step(fmt::format("{} Search/SCM/Run&Debug via pinnedViewlets2", verb), "workbench", probe, script, ok,
                   fmt::format("{} ({})", parsed.dump(-1, ' ', false, json::error_handler_t::replace),
                               detail_of(outcome)),
                   "indexedDB inject: workbench.activity.pinnedViewlets2"));

  // The workbench reads that state only when it loads.
  const std::string reload = demo_reload_workbench_js(run.ports.code_server);
  const auto reloaded = co_await calls->eval(run.ports, "shell", std::nullopt, reload);
  const json count = reloaded ? reloaded->value : json(nullptr);
  run.add(api_step("reload workbench (apply state)", "shell", std::nullopt, reload, true,
                   fmt::format("reloaded {} iframe(s) ({})", count.dump(-1, ' ', false, json::error_handler_t::replace),
                               detail_of(reloaded)),
                   "iframe.src reload"));
}

// ---- the workspace's own tools ----

std::string output_or_empty(const std::expected<std::string, std::string>& result) {
  // A stopped or booting workspace, or a failing command, reads as no output at all.
  return result ? *result : std::string();
}

json tool_step(std::string_view step, std::string_view endpoint, json params, bool ok, std::string_view output) {
  json record = direct_step(step, endpoint, ok);
  record["params"] = std::move(params);
  record["detail"] = cut(base::trim(output), 160);
  record["via"] = "Velk-Workspace";
  return record;
}

boost::asio::awaitable<void> open_welcome(DemoRun& run) {
  const auto& calls = run.driver->calls();
  const std::string host = calls->host_url(run.ports.proxy);
  const std::string url =
      fmt::format("http://127.0.0.1:{}/welcome.html?control={}", run.ports.control, run.ports.control);
  const std::string output = output_or_empty(co_await calls->exec(fmt::format(
      "VELK_FERRIN_URL={} velk-cli tessaren webview open-or-refresh --name Welcome --url '{}' --panel-id "
      "desktop-pane-right --display-icon mdi:hand-wave 2>&1 | tail -3",
      host, url)));
  const std::string_view trimmed = base::trim(output);
  const bool ok = !trimmed.empty() && base::to_lower(output).find("error") == std::string::npos;
  if (!ok) run.fail();
  run.add(tool_step("open Welcome page in a new webview (desktop-pane-right)",
                    "wsl_exec: velk-cli tessaren webview open-or-refresh",
                    json{{"url", url}, {"panel-id", "desktop-pane-right"}}, ok, output));
}

boost::asio::awaitable<void> test_velk_cli(DemoRun& run) {
  const auto& calls = run.driver->calls();
  const std::string host = calls->host_url(run.ports.proxy);

  const std::string user = output_or_empty(
      co_await calls->exec(fmt::format("VELK_FERRIN_URL={} timeout 15 velk-cli ferrin user get 2>&1 | head -4", host)));
  const std::string lower = base::to_lower(user);
  bool ok = !base::trim(user).empty();
  for (const std::string_view bad : {"401", "unauthorized", "\"error\"", "refused", "timed out"}) {
    if (lower.find(bad) != std::string::npos) ok = false;
  }
  if (!ok) run.fail();
  run.add(tool_step("velk-cli ferrin user get (api-key + proxy)", "wsl_exec: velk-cli ferrin user get",
                    json{{"VELK_FERRIN_URL", host}}, ok, user));

  const std::string tabs = output_or_empty(co_await calls->exec(
      fmt::format("VELK_TESSAREN_URL={} VELK_FERRIN_URL={} timeout 15 velk-cli tessaren workspace tabs 2>&1 | head -6",
                  host, host)));
  const bool tabs_ok = tabs.find("\"tabs\"") != std::string::npos || tabs.find("panelId") != std::string::npos ||
                       tabs.find("panelType") != std::string::npos;
  if (!tabs_ok) run.fail();
  run.add(tool_step("velk-cli tessaren workspace tabs (proxy → SSE → frontend)",
                    "wsl_exec: velk-cli tessaren workspace tabs", json::object(), tabs_ok, tabs));
}

boost::asio::awaitable<void> bridge_check(DemoRun& run, bool relay) {
  const auto& calls = run.driver->calls();
  // Two plain awaits: g++ 12 loses the result of a co_await inside a conditional expression.
  json result;
  if (relay) {
    result = co_await calls->check_relay();
  } else {
    result = co_await calls->check_workspace_direct();
  }
  const bool ok = result.is_object() && result.value("ok", json()) == json(true);
  if (!ok) run.fail();
  json step = relay ? direct_step("VB → workspace relay (:8766 connectedClients)", "GET /vd/relay", ok)
                    : direct_step("workspace velk-bridge CLI → VB reachable", "GET /vd/workspace-direct", ok);
  step["params"] = json::object();
  const json detail = result.is_object() ? result.value("detail", json()) : json();
  step["detail"] = detail.is_string() ? detail.get<std::string>() : std::string();
  step["via"] = relay ? "vd::check_relay" : "vd::check_workspace_direct";
  run.add(std::move(step));
}

}  // namespace

std::string demo_highlight_js(std::string_view selector) {
  return called(demo_highlight_script_source(), json{{"selector", selector}});
}

std::string demo_clear_highlight_js(std::string_view selector) {
  return called(demo_highlight_clear_script_source(), json{{"selector", selector}});
}

std::string demo_pinned_views_js(bool pinned) {
  return called(demo_pinned_views_script_source(), json{{"pinned", pinned}});
}

std::string demo_reload_workbench_js(std::uint16_t code_server_port) {
  // The editor's frames are the ones served on the configured editor port.
  return called(demo_reload_workbench_script_source(), json{{"port", std::to_string(code_server_port)}});
}

boost::asio::awaitable<bool> run_page_action(DemoRun& run) {
  const std::string_view action = run.action;
  for (const auto& which : kHighlights) {
    if (action == which.action) {
      co_await highlight(run, which);
      co_return true;
    }
  }
  if (action == "clear-input-highlight") {
    constexpr std::array<std::string_view, 1> selectors = {kInputSelector};
    co_await clear_highlights(run, selectors);
    co_return true;
  }
  if (action == "clear-highlights") {
    constexpr std::array<std::string_view, 3> selectors = {kInputSelector, kOpenSelector, kSubmitSelector};
    co_await clear_highlights(run, selectors);
    co_return true;
  }
  if (action == "hide-activitybar" || action == "show-activitybar") {
    co_await pin_views(run, action == "show-activitybar");
    co_return true;
  }
  for (const auto& which : kEditorCommands) {
    if (action == which.action) {
      co_await editor_commands(run, which);
      co_return true;
    }
  }
  if (action == "open-welcome") {
    co_await open_welcome(run);
    co_return true;
  }
  if (action == "test-velk-cli") {
    co_await test_velk_cli(run);
    co_return true;
  }
  if (action == "test-velk-relay" || action == "test-velk-bridge-cli") {
    co_await bridge_check(run, action == "test-velk-relay");
    co_return true;
  }
  co_return false;
}

}  // namespace td::ai::demo
