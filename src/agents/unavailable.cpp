#include "agents/agents.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/module_info.h"

// The agent harness is not part of this build: every "/agents/..." request gets a 404 that says
// so.

namespace td::agents {

boost::asio::awaitable<std::expected<net::Response, std::string>> handle_request(std::string, std::string,
                                                                                  std::string, net::Request,
                                                                                  std::shared_ptr<shell::AppShell>) {
  const nlohmann::json body = {{"error", fmt::format("the agent harness is {}", base::kNotAvailable)}, {"ok", false}};
  co_return net::Response::json_text(404, body.dump());
}

}  // namespace td::agents
