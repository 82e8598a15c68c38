#pragma once

// "/agents/install": an agent's editor extension (in the background) and its command-line tool
// (its installer run in the foreground, a downloaded one only with its pinned digest).

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/harness/providers.h"
#include "base/slot.h"

namespace td::agents::harness {

// The verb, given the machine name and the request body.
boost::asio::awaitable<nlohmann::json> install_verb_answer(std::string machine, nlohmann::json body);

// The command that installs the agent's command-line tool; empty when it has no installer.
std::string cli_install_command(const Provider& provider);

// A host app's installation (the Grok Bot app from its AppImage) comes later; until then it says
// that it is not available.
struct HostAppInstall {
  std::function<boost::asio::awaitable<nlohmann::json>(std::string machine, const Provider& provider)> answer;
};
base::Slot<HostAppInstall>& host_app_install();

}  // namespace td::agents::harness
