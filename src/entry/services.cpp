#include "entry/services.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ai/ai.h"
#include "ai/census/claude_auth_live.h"
#include "ai/census/claude_credential_routes.h"
#include "ai/census/claude_delivery_routes.h"
#include "ai/census/claude_cli_signin_routes.h"
#include "ai/census/claude_signin_routes.h"
#include "ai/census/claude_panel.h"
#include "ai/census/claude_panel_routes.h"
#include "ai/census/claude_session_routes.h"
#include "ai/census/claude_chat_routes.h"
#include "ai/demo/demo_routes.h"
#include "ai/history/history_listing.h"
#include "ai/history/history_routes.h"
#include "ai/history/resume.h"
#include "ai/census/claude_open_highlight.h"
#include "ai/census/claude_sample_routes.h"
#include "ai/codex/codex_boot_repair.h"
#include "ai/codex/codex_runtime.h"
#include "ai/census/claude_tab_actions.h"
#include "ai/census/close_routes.h"
#include "ai/census/editor_state_routes.h"
#include "ai/census/codex_aliases.h"
#include "ai/census/card_answers.h"
#include "ai/census/focus_routes.h"
#include "ai/census/label_routes.h"
#include "ai/census/prompt_audit.h"
#include "ai/census/thread_inspection.h"
#include "ai/census/thread_routes.h"
#include "ai/jobs/hook_event_routes.h"
#include "ai/jobs/run_prompt_routes.h"
#include "ai/jobs/inject_routes.h"
#include "ai/threads/antigravity.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/codex_kimi_thread.h"
#include "ai/jobs/picker_routes.h"
#include "ai/threads/new_thread_routes.h"
#include "ai/census/census_refresh.h"
#include "ai/census/inject_targeted.h"
#include "ai/census/sid_resolution.h"
#include "ai/wiki/remote_prompts.h"
#include "ai/wiki/wiki_issue_routes.h"
#include "ai/mirror/agent_tool_routes.h"
#include "ai/mirror/dom_event_routes.h"
#include "ai/mirror/hook_ensure.h"
#include "ai/mirror/thread_tasks.h"
#include "ai/threads/new_tab_keybinding.h"
#include "ai/threads/new_tab_probes.h"
#include "app/commands/command_table.h"
#include "app/window/bus_pong_route.h"
#include "app/lifecycle/process_state.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "cloud/cloud_hooks.h"
#include "cloud/cloud_service.h"
#include "cloud/session_files.h"
#include "cloud/signin_probe.h"
#include "cloud/wslconfig_ledger.h"
#include "cloud/sign_in_intents.h"
#include "control/api_starters.h"
#include "control/control_start.h"
#include "control/direct_api_listener.h"
#include "control/discovery_listener.h"
#include "control/ui_command_bus.h"
#include "control/url_opener.h"
#include "net/peer_access.h"
#include "proxy/outward/cloud_forwarders.h"
#include "proxy/server/restart_route.h"
#include "setup/banners.h"
#include "setup/derived_state.h"
#include "setup/launch/editor_layout_launch.h"
#include "setup/neighbours.h"
#include "setup/steps/bring_up_steps.h"
#include "setup/steps/proving_steps.h"
#include "setup/setup_state_routes.h"
#include "setup/step_shots.h"
#include "setup/wslconfig_consent_routes.h"
#include "setup/virgin_reset.h"
#include "shell/page_files.h"
#include "webview/clip_capture.h"
#include "webview/debug_targets.h"
#include "webview/eval_routes.h"
#include "webview/shell_plugins.h"
#include "webview/supervision.h"
#include "webview/window_capture.h"
#include "webview/webview_setup.h"
#include "workspace/exec/environment_stamp.h"
#include "workspace/image/workspace_import.h"
#include "workspace/runtime/machine_leader.h"
#include "workspace/ports/port_hint_routes.h"
#include "workspace/ports/port_map.h"
#include "workspace/services/code_server_updates.h"
#include "workspace/services/command_routes.h"
#include "workspace/services/environment_refresh.h"
#include "workspace/services/held_children.h"
#include "workspace/services/loopback_probe.h"
#include "workspace/services/stats_routes.h"
#include "workspace/services/workspace_relay.h"

namespace td::entry {

void install_services() {
  // The work user's connections are trusted only from inside the running workspace machine.
  net::set_workspace_leader([] { return workspace::machine_leader(); });
  control::api_starters().install({
      .control_api = [](const control::SharedApp& app,
                        std::uint16_t port) { return control::start_control_server(app, port); },
      .discovery_listener = control::start_discovery_listener,
      .direct_api_listener = control::start_direct_api_listener,
  });
  shell::page_files().install(shell::embedded_page_files());
  webview::shell_plugins().install({
      .full_permissions = [] { return std::optional<shell::Plugin>(webview::full_permissions_plugin()); },
      .process_failed = webview::process_failed_plugin,
  });
  workspace::install_command_routes();
  workspace::install_stats_routes();
  workspace::install_relay_routes();
  workspace::install_loopback_preflight();
  workspace::install_port_map();
  workspace::install_port_hint_routes();
  setup::install_setup_panel_routes();
  setup::install_setup_state_routes();
  setup::install_wslconfig_consent_routes();
  workspace::held_children().install({.kill = workspace::end_held_children});
  workspace::environment_stamp().install({.refresh = [] {
    return workspace::refresh_distro_env(base::PortConfig::load());
  }});
  workspace::wsl_updates::setup_state_probe().install(
      {.state = []() -> std::optional<std::string> { return setup::derived_setup_state_wsl(); }});
  webview::install_eval_routes();
  ai::install_thread_routes();
  ai::install_label_routes();
  ai::install_answer_routes();
  ai::install_thread_inspection_routes();
  ai::install_focus_routes();
  ai::install_close_routes();
  ai::install_prompt_jobs();
  ai::install_dom_event_routes();
  ai::install_run_prompt_routes();
  ai::install_agent_tool_routes();
  ai::install_inject_routes();
  ai::install_picker_routes();
  ai::install_prompt_routes();
  ai::install_claude_tab_routes();
  ai::install_claude_delivery_routes();
  ai::install_claude_signin_routes();
  ai::install_claude_cli_signin_routes();
  ai::install_claude_panel_routes();
  ai::install_claude_session_routes();
  ai::install_claude_chat_routes();
  ai::demo::install_demo_routes();
  ai::install_claude_highlight_routes();
  ai::install_editor_state_routes();
  ai::install_claude_sample_routes();
  ai::install_claude_credential_routes();
  ai::install_new_thread_routes();
  ai::install_history_routes();
  // A prompt for Antigravity goes into its open conversation's chat frame.
  ai::install_antigravity_delivery();
  ai::install_antigravity_thread_road();
  ai::install_claude_thread_road();
  ai::install_codex_kimi_thread_road();
  ai::install_remote_prompt_list();
  // The sweeper starts the Codex gate watch beside its own tasks.
  ai::install_codex_gate_watch();
  // ... and the boot repair of dead Codex tabs, which replaces a dead tab without a conversation of
  // its own through the new-tab chord and resumes one that had a conversation, while a fresh read of
  // the history lists Codex conversations.
  ai::install_codex_boot_repair();
  ai::install_new_tab_by_keybinding();
  ai::install_fresh_history_report();
  // The resume also serves the new-tab chord, which promotes a blank tab to the conversation it
  // should show.
  ai::install_resume_conversation();
  // The mirror's parked heal of Codex tabs after an editor start.
  ai::install_codex_parked_heal();
  // The AI-thread background tasks, in their order, once the control API runs.
  ai::install_thread_tasks();
  // The wiki issue delivery finds a thread's tab through a fresh census and types into the chat
  // frame that shows the thread; the monitor refreshes the thread list after it queued something.
  ai::install_wiki_issue_routes();
  ai::install_sid_resolver();
  ai::install_targeted_injector();
  ai::install_census_refresher();
  ai::install_legacy_name_migration();
  // New-tab proofs read the extension's tab list.
  ai::install_new_tab_probes();
  webview::install_window_layer_routes();
  app::install_run_parts();
  app::install_bus_pong_route();
  control::install_ui_command_bus_routes();
  proxy::install_restart_route();
  // The cloud forwarders sign their requests with the desktop's cloud session, read afresh each
  // time so that a sign-in or sign-out takes effect at once.
  proxy::cloud_forwarding().install([] {
    proxy::CloudForwarding forwarding;
    forwarding.session_token = cloud::read_session_token;
    return forwarding;
  }());
  // Set-up reaches the cloud sign-in for its intents, and the sign-in puts up set-up's banner.
  setup::neighbours().install([] {
    setup::Neighbours next = *setup::neighbours().get();
    next.auth_intent_start = [](const shell::AppHandle& app, bool user_requested, const std::string& reason) {
      return cloud::auth_intent_start(app, user_requested, reason);
    };
    next.signin_page_base = [] { return cloud::cloud_settings().approval_base; };
    next.signin_callback_probe = [] {
      const auto reachable = cloud::signin_callback_probe();
      if (!reachable) return telemetry::SigninReach::undetermined;
      return *reachable ? telemetry::SigninReach::yes : telemetry::SigninReach::no;
    };
    next.note_editor_loaded_on_mirrored = cloud::note_editor_loaded_on_mirrored;
    next.open_in_browser_profile = [](const std::string& url, const std::string& browser, const std::string& profile,
                                      bool fresh) -> std::expected<void, std::string> {
      base::log("[browser] Opening {} in {}:{} fresh={}", base::mask_url_secrets(url), browser, profile, fresh);
      auto opened = boost::asio::co_spawn(base::task_executor(),
                                          control::open_url_browser_bg(url, browser, profile, fresh, false),
                                          boost::asio::use_future)
                        .get();
      if (!opened) return std::unexpected(opened.error());
      return {};
    };
    return next;
  }());
  // The set-up steps that bring the workspace up; their internet check asks the cloud service.
  setup::install_bring_up_steps();
  setup::bring_up_services().install([] {
    setup::BringUpServices next = *setup::bring_up_services().get();
    next.cloud_api_base = [] { return cloud::cloud_settings().api_base; };
    return next;
  }());
  // activate-editor's sign-in wait reads the desktop's browser census from the AI engine.
  setup::proving_services().install([] {
    setup::ProvingServices next = *setup::proving_services().get();
    next.browser_state = [] { return ai::auth_browser_state_json(); };
    return next;
  }());
  // The launch-time editor layout heals the layout after a run that ended uncleanly.
  setup::layout_neighbours().install([] {
    setup::LayoutNeighbours next = *setup::layout_neighbours().get();
    next.prev_run_unclean = [] { return app::prev_run_unclean(); };
    // The Claude tab list and the clean-up of empty groups and scratch tabs come from the AI engine.
    next.list_claude_tabs = [] { return ai::claude_list_tabs_pub(); };
    next.close_empty_groups = [] { return ai::claude_close_empty_groups(); };
    next.close_untitled_tabs = [] { return ai::claude_close_untitled_tabs(); };
    next.ensure_claude_open = [] { return ai::claude_ensure_open(); };
    // Called on the blocking pool: the seed's own limit bounds the wait.
    next.first_run_seed = [](const std::string& kind) {
      boost::asio::co_spawn(base::task_executor(), ai::ai_first_run_seed(kind), boost::asio::use_future).get();
    };
    return next;
  }());
  // Set-up's step shots picture the main web view, and the editor frame where the engine can.
  setup::shot_captures().install({
      .window_png = [](std::string filter, std::filesystem::path path) {
        return webview::capture_window_png(std::move(filter), std::move(path));
      },
      .editor_frame_png = [](std::string filter, std::filesystem::path path)
          -> boost::asio::awaitable<std::expected<setup::ShotCaptures::Size, std::string>> {
        auto clip = co_await webview::capture_clip_png(std::move(filter), std::string(), std::move(path));
        if (!clip) co_return std::unexpected(clip.error());
        co_return setup::ShotCaptures::Size{clip->width, clip->height};
      },
  });
  install_cloud_hooks();
}

void install_cloud_hooks() {
  cloud::cloud_hooks().install([] {
    cloud::CloudHooks hooks = *cloud::cloud_hooks().get();
    hooks.show_drama = [](const shell::AppHandle& app, const std::string& level, const std::string& text) {
      setup::post_show_drama(app, level, text);
    };
    hooks.clear_drama = [](const shell::AppHandle& app) { setup::post_clear_drama(app); };
    // The live Claude sign-in window and the browser census are the Claude sign-in's; a finished
    // cloud sign-in forgets its consent window there.
    hooks.close_last_consent_window = [](const shell::AppHandle&) { ai::close_last_consent_window(); };
    hooks.claude_auth_live = ai::auth_live_state_json;
    hooks.claude_auth_bring_front = ai::auth_bring_consent_to_front;
    hooks.claude_auth_dismiss = ai::auth_live_dismiss;
    hooks.auth_browser_state = ai::auth_browser_state_json;
    return hooks;
  }());
}

}  // namespace td::entry
