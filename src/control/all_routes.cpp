#include "control/route_rows.h"

#include <deque>
#include <string>

#include <fmt/format.h>

namespace td::control::routes {
namespace {

// The line of a route without documentation of its own: "Get history (GET /ai-threads/history).",
// "Login input (POST /agents/login-input)." The texts live as long as the table.
std::string_view made_line(Method method, std::string_view path) {
  // Route tables keep views of these texts, and a table may live until the process ends.
  static std::deque<std::string> lines;
  std::string_view segment = path;
  if (segment.ends_with('/')) segment.remove_suffix(1);
  segment = segment.substr(segment.rfind('/') + 1);
  std::string words(segment);
  for (char& c : words) {
    if (c == '-') c = ' ';
  }
  if (method == Method::Get) {
    words = "Get " + words;
  } else if (!words.empty() && words[0] >= 'a' && words[0] <= 'z') {
    words[0] = static_cast<char>(words[0] - 'a' + 'A');
  }
  return lines.emplace_back(fmt::format("{} ({} {}).", words, method_name(method), path));
}

void add_row(RouteTable& table, const Row& row) {
  if (!row.feature) return;
  if (row.prefix) {
    table.add_prefix(*row.feature, row.key.method, row.key.path, row.handler, row.reach);
  } else {
    table.add(*row.feature, row.key.method, row.key.path, row.handler, row.reach);
  }
}

}  // namespace

void add_rows(RouteTable& table, std::string_view category, std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    add_row(table, row);
    table.list({method_name(row.key.method), row.key.path, category,
                row.doc.empty() ? made_line(row.key.method, row.key.path) : row.doc, row.rich, row.hint});
  }
}

void add_unlisted_rows(RouteTable& table, std::initializer_list<Row> rows) {
  for (const Row& row : rows) add_row(table, row);
}

void register_all_routes(RouteTable& table) {
  register_ai_account_routes(table);
  register_ai_thread_routes(table);
  register_bridge_routes(table);
  register_auth_user_routes(table);
  register_browser_open_routes(table);
  register_claude_routes(table);
  register_container_routes(table);
  register_dock_routes(table);
  register_editor_state_routes(table);
  register_eval_automation_routes(table);
  register_health_build_routes(table);
  register_browser_window_routes(table);
  register_other_routes(table);
  register_permission_routes(table);
  register_capture_routes(table);
  register_settings_routes(table);
  register_setup_routes(table);
  register_system_routes(table);
  register_test_routes(table);
  register_ui_window_routes(table);
  register_wake_routes(table);
  register_widget_routes(table);
  register_workspace_update_routes(table);
}

}  // namespace td::control::routes
