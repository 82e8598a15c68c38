#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "agents/not_built.h"
#include "base/module_info.h"

// The answers the harness's slots give until entry/services.cpp installs the harness: every
// "/agents/..." request gets a 404 that says it is not built, and installing an agent, which comes
// later, says it is not available yet.

namespace td::agents {
namespace {

boost::asio::awaitable<nlohmann::json> install_not_built(std::string, nlohmann::json) {
  co_return nlohmann::json{{"error", fmt::format("installing an agent is {}", base::kNotAvailable)}, {"ok", false}};
}

}  // namespace

boost::asio::awaitable<HandlerAnswer> harness_not_built(std::string, std::string, std::string, net::Request,
                                                        std::shared_ptr<shell::AppShell>) {
  const nlohmann::json body = {{"error", fmt::format("the agent harness is {}", base::kNotAvailable)}, {"ok", false}};
  co_return net::Response::json_text(404, body.dump());
}

base::Slot<InstallVerb>& install_verb() {
  static base::Slot<InstallVerb> slot(base::pending, InstallVerb{.answer = &install_not_built});
  return slot;
}
TD_LIST_SLOT(agents, install_verb);

}  // namespace td::agents
