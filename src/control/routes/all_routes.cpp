#include "control/routes/route_families.h"

namespace td::control::routes {

void add_rows(RouteTable& table, const Feature& feature, std::initializer_list<Row> rows) {
  for (const Row& row : rows) table.add(feature, row.method, row.path);
}

void register_all_routes(RouteTable& table) {
  register_manifest_route(table);
  register_health_routes(table);
  register_port_routes(table);
  register_static_page_routes(table);
  register_doctor_routes(table);
  register_app_control_routes(table);
  register_bridge_routes(table);
  register_direct_api_routes(table);
  register_ai_thread_list_routes(table);
  register_prompt_job_routes(table);
  register_prompt_injection_routes(table);
  register_thread_event_routes(table);
  register_thread_inspection_routes(table);
  register_container_routes(table);
  register_new_thread_routes(table);
  register_thread_action_routes(table);
  register_thread_name_routes(table);
  register_repo_link_routes(table);
  register_agent_tool_routes(table);
  register_claude_panel_routes(table);
  register_claude_delivery_routes(table);
  register_claude_tab_routes(table);
  register_claude_signin_routes(table);
  register_editor_state_routes(table);
  register_claude_cli_signin_routes(table);
  register_layout_routes(table);
  register_workspace_command_routes(table);
  register_update_routes(table);
  register_dock_routes(table);
  register_machine_status_routes(table);
  register_bench_routes(table);
  register_setup_state_routes(table);
  register_setup_panel_routes(table);
  register_system_routes(table);
  register_host_setup_routes(table);
  register_cloud_session_routes(table);
  register_permission_routes(table);
  register_eval_routes(table);
  register_input_routes(table);
  register_editor_command_routes(table);
  register_open_url_routes(table);
  register_embed_proxy_routes(table);
  register_url_routing_routes(table);
  register_ui_bus_routes(table);
  register_webview_pane_routes(table);
  register_browser_window_routes(table);
  register_capture_routes(table);
  register_test_routes(table);
}

}  // namespace td::control::routes
