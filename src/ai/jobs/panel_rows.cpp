#include "ai/jobs/panel_rows.h"

#include "ai/pages/extension_client.h"
#include "ai/sessions/claude_sessions.h"
#include "base/tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;

bool text_non_empty(const json& row, const char* name) {
  const auto it = row.find(name);
  return it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool empty_panel_row(const json& row) {
  if (!row.is_object()) return false;
  const auto resource = row.find("resource");
  if (resource == row.end() || !resource->is_string() || !resource->get_ref<const std::string&>().ends_with("/panel/new"))
    return false;
  if (text_non_empty(row, "sessionId")) return false;
  const auto active = row.find("active");
  return active != row.end() && active->is_boolean() && active->get<bool>();
}

}  // namespace

boost::asio::awaitable<std::optional<std::vector<json>>> extension_tabs_of_kind(ExtensionClient extension, std::string kind) {
  const std::optional<json> body = co_await extension.get_json("/tabs", 4000);
  if (!body) co_return std::nullopt;
  std::vector<json> rows;
  const auto tabs = body->is_object() ? body->find("tabs") : body->end();
  if (body->is_object() && tabs != body->end() && tabs->is_array()) {
    for (const json& row : *tabs) {
      if (!row.is_object()) continue;
      const auto row_kind = row.find("kind");
      if (row_kind != row.end() && row_kind->is_string() && row_kind->get_ref<const std::string&>() == kind)
        rows.push_back(row);
    }
  }
  co_return rows;
}

std::optional<json> free_empty_panel(const std::vector<json>& rows, GuardedSet& used_panels,
                                     const std::set<std::string>& threads_with_session, GuardedSet& claims) {
  for (const json& row : rows) {
    if (!empty_panel_row(row)) continue;
    if (used_panels.contains(row["resource"].get<std::string>())) continue;
    const std::string tid = row_thread_id(row);
    if (threads_with_session.contains(tid)) continue;
    if (claims.contains(tid)) continue;
    return row;
  }
  return std::nullopt;
}

std::optional<json> active_empty_panel(const std::vector<json>& rows) {
  for (const json& row : rows) {
    if (empty_panel_row(row)) return row;
  }
  return std::nullopt;
}

}  // namespace td::ai
