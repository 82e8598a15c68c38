#include "control/routes/route_families.h"

// Installing agent tools, the tool report and the conversation history.

namespace td::control::routes {
namespace {

constexpr Feature kAgentTools{"ai", "Agent tools"};

}  // namespace

void register_agent_tool_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kAgentTools, {
      {Get, "/ai-threads/history"},
      {Post, "/ai-threads/install"},
      {Get, "/ai-threads/install/log"},
      {Get, "/ai-threads/tools"},
      {Post, "/ai-threads/uninstall"},
  });
}

}  // namespace td::control::routes
