#include "app/commands/capabilities.h"

#include <array>
#include <map>

#include "shell/origins.h"
#include "shell/shell.h"

namespace td::app {

namespace {

using Names = std::vector<std::string_view>;

// The application's own commands a capability may be granted all at once (listed in the order
// of the permission; the two voice commands appear twice there and so hold two grants each).
constexpr std::array<std::string_view, 132> kAllAppCommands = {
    "annotate_desktop_capture", "annotate_desktop_finish", "annotate_desktop_close", "annotate_desktop_start",
    "annotate_desktop_frozen", "annotate_desktop_ready", "clipboard_set_png", "clipboard_set_text",
    "annotate_desktop_last", "annotate_desktop_copy_again", "annotate_desktop_reveal",
    "annotate_desktop_close_preview", "annotate_desktop_set_lock", "annotate_desktop_remember",
    "auth_browser_state", "first_run_skip", "focus_signin_window", "first_run_intro_active",
    "glass_set_interactive_rects", "auth_intent_poll", "auth_intent_start", "auth_proxy", "auth_ttl_log",
    "check_replay_credentials", "velk_session_local", "get_bootstrap_steps", "get_container_stats",
    "get_runtime_ports", "get_container_status", "get_setup_steps", "get_setup_phase_names", "get_ports",
    "panel_webview_sync", "panel_webview_nav", "panel_webview_close", "get_proxy_base_url", "get_wiki_base", "get_icon_search_base",
    "get_blocked_steps",
    "get_setup_progress", "get_setup_state", "get_virgin_progress", "get_about_info", "get_workspace_runtime_kind",
    "log_frontend_error", "get_editor_last_folder", "open_devtools", "open_in_browser_profile", "open_velk_desktop",
    "tray_host_present", "quit_tessaren", "set_ports", "check_port", "focus_td_main_window", "open_in_vrix",
    "open_webview_window", "pull_image", "claude_auth_live", "claude_auth_bring_front", "claude_auth_dismiss",
    "reboot_dialog_heartbeat", "reboot_notify", "replay_velk_login", "preview_approval_toast",
    "set_launch_on_boot", "launch_on_boot_sync", "replay_claude_login", "reset_install_steps", "restart_now",
    "restart_later", "wslconfig_allow", "wslconfig_decline", "mirrored_turn_on", "wsl_restart_for_setup",
    "virtualization_repair", "ipv6_enable_for_mirrored", "wsl_install_consent", "workspace_clear_half_built",
    "disk_reclaim_estimate", "disk_reclaim_start", "disk_reclaim_status", "disk_reclaim_answer", "nat_continue",
    "wsl_restart_for_mirrored", "wsl_set_networking", "intro_dense", "get_halt_banner", "telemetry_halt_button",
    "rollback_all_install_steps", "rollback_setup_step", "run_all_setup_steps", "run_bootstrap",
    "run_setup_step", "run_unbootstrap", "save_zoom_level", "screenshot_panel", "set_setup_state",
    "setup_and_start", "setup_auth", "setup_claude", "setup_docker", "setup_platform", "setup_vscode",
    "snooze_blocked_step", "start_container", "stop_container", "toggle_console", "is_console_visible",
    "resolve_permission", "resolve_permission_detail", "permission_taskbar", "open_settings_window",
    "open_profile_window", "open_ports_window", "updater_check_now", "updater_get_status", "updater_install",
    "updater_set_mode", "voice_start_listening", "voice_stop_listening", "voice_start_listening",
    "voice_stop_listening", "virgin_probe", "virgin_progress", "virgin_reset", "webview_click", "webview_eval",
    "webview_eval_iframe", "webview_find_element", "webview_hover", "webview_send_keys", "report_problem"};

// Shell operations of the main windows ("shell:<module>|<operation>").
const Names& main_shell_operations() {
  static const Names names = {
      "shell:app|app_hide", "shell:app|app_show", "shell:app|default_window_icon", "shell:app|name",
      "shell:app|set_app_theme", "shell:app|framework_version", "shell:app|version",
      "shell:deep-link|get_current",
      "shell:event|emit", "shell:event|emit_to", "shell:event|listen", "shell:event|unlisten",
      "shell:image|from_bytes", "shell:image|from_path", "shell:image|rgba", "shell:image|size",
      "shell:shell|execute", "shell:shell|kill", "shell:shell|open", "shell:shell|spawn", "shell:shell|stdin_write",
      "shell:tray|new", "shell:tray|set_icon", "shell:tray|set_menu", "shell:tray|set_title",
      "shell:tray|set_tooltip", "shell:tray|set_visible",
      "shell:webview|create_webview", "shell:webview|create_webview_window", "shell:webview|internal_toggle_devtools",
      "shell:webview|print", "shell:webview|reparent", "shell:webview|set_webview_focus",
      "shell:webview|set_webview_position", "shell:webview|set_webview_size", "shell:webview|set_webview_zoom",
      "shell:webview|webview_close", "shell:webview|webview_position", "shell:webview|webview_size",
      "shell:window|available_monitors", "shell:window|center", "shell:window|close", "shell:window|create",
      "shell:window|current_monitor", "shell:window|hide", "shell:window|inner_position", "shell:window|inner_size",
      "shell:window|is_focused", "shell:window|is_fullscreen", "shell:window|is_maximized",
      "shell:window|is_minimized", "shell:window|is_visible", "shell:window|maximize", "shell:window|minimize",
      "shell:window|monitor_from_point", "shell:window|outer_position", "shell:window|outer_size",
      "shell:window|primary_monitor", "shell:window|request_user_attention", "shell:window|scale_factor",
      "shell:window|set_always_on_top", "shell:window|set_content_protected", "shell:window|set_cursor_grab",
      "shell:window|set_cursor_icon", "shell:window|set_cursor_position", "shell:window|set_cursor_visible",
      "shell:window|set_decorations", "shell:window|focus", "shell:window|set_fullscreen", "shell:window|set_icon",
      "shell:window|set_ignore_cursor_events", "shell:window|set_max_size", "shell:window|set_min_size",
      "shell:window|set_position", "shell:window|set_progress_bar", "shell:window|set_resizable",
      "shell:window|set_size", "shell:window|set_title", "shell:window|set_visible_on_all_workspaces",
      "shell:window|show", "shell:window|start_dragging", "shell:window|theme", "shell:window|title",
      "shell:window|toggle_maximize", "shell:window|unmaximize"};
  return names;
}

const Names& tool_shell_operations() {
  static const Names names = {"shell:app|name",        "shell:app|version",       "shell:event|emit",
                              "shell:event|emit_to",   "shell:event|listen",      "shell:event|unlisten",
                              "shell:window|close",    "shell:window|hide",       "shell:window|focus",
                              "shell:window|show"};
  return names;
}

const Names& annotate_shell_operations() {
  static const Names names = {"shell:event|emit",   "shell:event|listen", "shell:event|unlisten",
                              "shell:window|close", "shell:window|focus", "shell:window|start_dragging"};
  return names;
}

using AllowTable = std::map<std::string_view, std::vector<Grant>, std::less<>>;

void grant(AllowTable& table, const Grant& who, auto const& names) {
  for (std::string_view name : names) table[name].push_back(who);
}

const AllowTable& allow_table() {
  static const AllowTable table = [] {
    AllowTable t;
    const Grant main{{"main", "td", "tessaren-onboarding", "tessaren-onboarding-skip", "dev-toolbar"}, {}};
    const Grant tool{{"settings-window", "ports-window", "profile-window", "api-explorer", "td-browse-console"},
                     {"settings-window-content-*", "ports-window-content-*", "profile-window-content-*",
                      "api-explorer-view", "td-browse-console-content-*"}};
    const Grant annotate{{"annotate-bar", "annotate-desktop", "annotate-preview"}, {}};
    grant(t, main, kAllAppCommands);
    grant(t, main, main_shell_operations());
    grant(t, tool, kAllAppCommands);
    grant(t, tool, std::array<std::string_view, 1>{"log_frontend_error"});
    grant(t, tool, tool_shell_operations());
    grant(t, annotate, kAllAppCommands);
    grant(t, annotate, annotate_shell_operations());
    return t;
  }();
  return table;
}

// Pages served by the program itself: the app scheme, or an origin the shell was told to trust
// (the development file server).
bool local_page(std::string_view origin) {
  if (shell::is_shell_page_origin(origin)) return true;
  auto& shell = shell::Shell::instance();
  return !origin.empty() && shell.is_trusted_origin(origin);
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last star.
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

const std::vector<Grant>& grants_of(std::string_view command_key) {
  static const std::vector<Grant> none;
  const auto& table = allow_table();
  const auto it = table.find(command_key);
  return it == table.end() ? none : it->second;
}

std::size_t allow_table_size() { return allow_table().size(); }

bool capability_allows(const shell::InvokeCall& call) {
  if (!local_page(call.origin)) return false;
  for (const Grant& g : grants_of(call.command)) {
    for (auto pattern : g.window_patterns) {
      if (label_matches(pattern, call.window_label)) return true;
    }
    for (auto pattern : g.webview_patterns) {
      if (label_matches(pattern, call.webview_label)) return true;
    }
  }
  return false;
}

}  // namespace td::app
