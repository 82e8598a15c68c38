#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "agents/not_built.h"
#include "base/module_info.h"

// The agent harness is not part of this build: every "/agents/..." request gets a 404 that says
// so. The interactive sign-in and the installs are not built even where the harness is: each of
// their verbs answers that it is not available.

namespace td::agents {
namespace {

boost::asio::awaitable<nlohmann::json> sign_in_not_built(std::string path, std::string, std::string,
                                                         nlohmann::json) {
  const std::string what = path == "/agents/install" ? "installing an agent" : "signing an agent in";
  co_return nlohmann::json{{"error", fmt::format("{} is {}", what, base::kNotAvailable)}, {"ok", false}};
}

}  // namespace

boost::asio::awaitable<HandlerAnswer> harness_not_built(std::string, std::string, std::string, net::Request,
                                                        std::shared_ptr<shell::AppShell>) {
  const nlohmann::json body = {{"error", fmt::format("the agent harness is {}", base::kNotAvailable)}, {"ok", false}};
  co_return net::Response::json_text(404, body.dump());
}

base::Slot<SignInVerbs>& sign_in_verbs() {
  static base::Slot<SignInVerbs> slot(base::unavailable, SignInVerbs{.answer = &sign_in_not_built});
  return slot;
}
TD_LIST_SLOT(agents, sign_in_verbs);

}  // namespace td::agents
