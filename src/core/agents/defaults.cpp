#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agents/agents.h"
#include "core/agents/not_built.h"
#include "base/module_info.h"

// The answer until entry/services.cpp installs the harness: every "/agents/..." request gets a
// 404 that says it is not built.

namespace td::agents {

boost::asio::awaitable<HandlerAnswer> harness_not_built(std::string, std::string, std::string, net::Request,
                                                        std::shared_ptr<shell::AppShell>) {
  const nlohmann::json body = {{"error", fmt::format("the agent harness is {}", base::kNotAvailable)}, {"ok", false}};
  co_return net::Response::json_text(404, body.dump());
}

}  // namespace td::agents
