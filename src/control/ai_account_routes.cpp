/*
 * Sends requests under "/agents/" to the agent harness through one forwarding coroutine, and
 * registers the rows that describe those routes. The rows carry no handler of their own, so the
 * family registration is what makes them work.
 */
#include "control/route_rows.h"

#include <string>
#include <utility>

#include "core/agents/agents.h"

// The agent harness's routes: one family of every method, which the front door hands over whole
// before its own rules; the rows below only list the routes.

namespace td::control::routes {
namespace {

// Method, path and query are passed as strings of their own, while the request is moved out, so
// call.request must not be read after this.
boost::asio::awaitable<DispatchResult> agent_harness(RouteCall& call) {
  co_return co_await agents::handle_request(std::string(call.method), std::string(call.path), std::string(call.query),
                                            std::move(call.request), call.app);
}

}  // namespace

void register_ai_account_routes(RouteTable& table) {
  using enum Method;
  // The prefix alone decides what reaches the harness: a path such as "/agents/status" arrives
  // here by its start, not by its row below.
  table.add_family(kAgents, "/agents/", &agent_harness);
  // Keep these rows in step with the harness by hand, as adding one here lists a route without
  // implementing it. Rows without a fourth value have no description.
  add_rows(table, "AI Accounts", {
      {Post, "/agents/apikey", nullptr, "Store an API key for an agent that signs in with a key."},
      {Get, "/agents/bar", nullptr, "The AI accounts bar: each agent with its sign-in state, for the title bar."},
      {Get, "/agents/catalog", nullptr, "Every supported agent with whether it is installed and signed in."},
      {Post, "/agents/install", nullptr, "Install an agent's command-line tool in the workspace."},
      {Post, "/agents/login", nullptr, "Start an agent's sign-in."},
      {Post, "/agents/login-input", nullptr},
      {Post, "/agents/login-stop", nullptr},
      {Get, "/agents/login-url", nullptr},
      {Post, "/agents/logout", nullptr, "Sign an agent out and remove its stored credentials."},
      {Post, "/agents/present", nullptr, "Show the AI chooser dialog ({manage: true} opens it for managing accounts)."},
      {Post, "/agents/setup-done", nullptr},
      {Post, "/agents/setup-reset", nullptr},
      {Get, "/agents/setup-state", nullptr},
      {Get, "/agents/status", nullptr, "Sign-in and install status of every agent."},
  });
}

}  // namespace td::control::routes
