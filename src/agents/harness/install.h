#pragma once

// "/agents/install": an agent's editor extension (in the background) and its command-line tool
// (its installer run in the foreground, a downloaded one only with its pinned digest).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/harness/providers.h"
#include "agents/harness/request_inputs.h"
#include "base/clock.h"
#include "base/slot.h"
#include "control/dock_wire.h"

namespace td::shell {
class AppShell;
}

namespace td::agents::harness {

struct Memory;

// The verb, given the machine name and the request body.
boost::asio::awaitable<VerbAnswer> install_verb_answer(Memory& memory, std::shared_ptr<shell::AppShell> app,
                                                       std::string machine, nlohmann::json body);

// The command that installs the agent's command-line tool; empty when it has no installer.
std::string cli_install_command(const Provider& provider);

// A host app's installation (the Grok Bot app from its AppImage): the dock launches the agent's
// card, and a background task has the companion bridge app install the app, follows it to the end
// and puts the AppImage into the user's menu. Installed from the program's wiring.
struct HostAppInstall {
  std::function<boost::asio::awaitable<VerbAnswer>(std::shared_ptr<shell::AppShell> app, std::string machine,
                                                   const Provider& provider)>
      answer;
};
base::Slot<HostAppInstall>& host_app_install();

// The install of a host-app agent through the dock and the bridge app.
class HostAppInstaller {
 public:
  // The limits of the install task's bridge calls and of its following of the install.
  struct Options {
    std::chrono::seconds dock_limit{245};
    std::chrono::milliseconds readiness_limit{15000};
    std::chrono::milliseconds plugin_limit{180000};
    std::chrono::milliseconds install_limit{60000};
    std::chrono::milliseconds status_limit{30000};
    // Each poll of the install's status waits this long first; after this many the task gives up.
    std::chrono::milliseconds poll_wait{10000};
    int polls = 90;
  };
  // The install task outlives the answer: it copies the options and waits on this clock, which
  // outlives it, as does the harness's memory, whose verdict of the agent the install makes stale.
  struct Boundaries {
    base::Clock& clock;
    Memory& memory;
    // The wire to the main window's page, which launches the app from the dock.
    control::DockWire dock{};
  };
  explicit HostAppInstaller(Boundaries boundaries) : HostAppInstaller(boundaries, Options{}) {}
  HostAppInstaller(Boundaries boundaries, Options options) : boundaries_(boundaries), options_(options) {}

  // The verb's answer for a host-app agent once the dock has answered its launch (at most the
  // dock limit): {"key", "ok" (the dock's own), "reply" (the dock's reply), "via": "dock"}. The
  // install task starts whatever the dock said and runs on without the answer.
  boost::asio::awaitable<VerbAnswer> answer(std::shared_ptr<shell::AppShell> app, std::string machine,
                                            const Provider& provider) const;

 private:
  Boundaries boundaries_;
  Options options_;
};

// The install task: the bridge installs the host app (its plug-in first when it does not know the
// app), the task polls its status and makes the menu entry of the AppImage it reports. Logs only.
boost::asio::awaitable<void> linux_host_app_install(Memory& memory, std::string machine, std::string key,
                                                    std::string host_app, base::Clock& clock,
                                                    HostAppInstaller::Options timing);

// The location of the Grok plug-in's manifest for the bridge, on the wiki service.
std::string grok_plugin_manifest_url();

}  // namespace td::agents::harness
