// The editor preparation at launch against the real root helper and the cached test image, with
// the editor extension stand-in run by its unit in the machine: a live extension is found on
// launch and the editor is not reloaded, and the session token reaches the workspace without
// leaving a trace in the log, the boot trace or any helper command line. The machine name is the
// host's one: this runs only from the ctest entry that holds the workspace machine lock, and never
// touches a Velk-Workspace that is not the test image's.

#include <chrono>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/editor_coordination.h"
#include "workspace/test_runner.h"
#include "base/tasks.h"
#include "extension_standin.h"
#include "net/http_client.h"
#include "setup/launch/editor_preparation.h"
#include "shell/recording_app_shell.h"
#include "workspace/code_server/code_server_updates.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/route_trust.h"
#include "workspace/real_machine.h"
#include "core/workspace/exec/runtime_exec.h"
#include "support/fresh_reload_limit.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using workspace::testing::as_root;
using workspace::testing::read_file;
using workspace::testing::settle;

class RealLaunchPrep : public workspace::testing::RealMachine {};

TEST_F(RealLaunchPrep, ALiveExtensionIsNotReloadedAndTheTokenLeavesOnlyItsLength) {
  ASSERT_NO_FATAL_FAILURE(ensure_booted());
  const auto started = testing::start_extension_standin("/home/velk/.cache/velk-standin");
  ASSERT_TRUE(started) << started.error();

  // Every helper call's arguments, then the real helper.
  const auto wrapper_dir = env().root() / "helper-argv";
  std::filesystem::create_directories(wrapper_dir);
  const auto wrapper = wrapper_dir / "tessaren-workspace";
  const std::string real_helper = TD_BINARY_DIR "/src/helper/tessaren-workspace";
  workspace::testing::write_file(
      wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$(dirname \"$0\")/argv.log\"\nexec " + real_helper + " \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  workspace::testing::ScopedEnv helper("TESSAREN_WSL_HELPER", wrapper.string());

  std::filesystem::create_directories(env().appdata());
  workspace::testing::write_file(env().appdata() / "tessaren-session.txt", "abc\n");
  workspace::LaunchQuietWindow quiet({.clock = base::system_clock()}, {.attempts = 1, .spacing = 100ms, .window = 1ms});
  td::test::fresh_reload_limit();

  const auto recorder = std::make_shared<shell::RecordingAppShell>();
  std::optional<std::chrono::steady_clock::time_point> healthy_at;
  // The update poller would keep working in the machine after this test.
  const workspace::wsl_updates::UpdatePoller no_updates{.start = [](const shell::AppHandle&) {}};
  // When the extension's health first answered live and attached.
  net::HttpClient health;
  health.fetch = [&, real = health.fetch](const net::HttpRequest& request) {
    auto answer = real(request);
    if (answer && request.url.ends_with("/health") && !healthy_at) {
      const auto body = nlohmann::json::parse(answer->body, nullptr, false);
      const auto flag = [&](const char* name) { return body.is_object() && body.contains(name) && body[name] == true; };
      if (flag("ok") && !flag("detached")) {
        healthy_at = std::chrono::steady_clock::now();
      }
    }
    return answer;
  };
  PrepTiming timing;
  timing.layout.tab_listing_pause = 10ms;
  timing.layout.stability_pause = 10ms;
  timing.layout.settle = 10ms;
  const auto launched = std::chrono::steady_clock::now();
  const PrepReach reach{.waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .exec = {}, .http = health, .quiet_wait = [&quiet] { return quiet.wait(); }, .updates = no_updates};
  boost::asio::co_spawn(base::task_executor(), prepare_editor_and_agents(recorder, timing, reach, base::system_clock()),
                        boost::asio::use_future)
      .get();

  const std::string log = read_file(env().log_path());
  EXPECT_NE(log.find("[machine-startup] editor API :8821 already healthy on launch, iframe is live, NO reload\n"),
            std::string::npos)
      << log;
  for (const auto& call : recorder->calls_of("emit")) EXPECT_NE(call.event, "reload-vscode-iframe");
  EXPECT_NE(log.find("[machine-startup] api-key persistence ensured (tmpfiles boot re-materialization + "
                     "write-through, token 3 chars)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("abc"), std::string::npos) << log;
  EXPECT_EQ(read_file(env().appdata() / "boot-exec-trace.txt").find("abc"), std::string::npos);
  const std::string argv = read_file(wrapper_dir / "argv.log");
  EXPECT_FALSE(argv.empty());
  EXPECT_EQ(argv.find("abc"), std::string::npos) << argv;
  // The task never imports, stops or removes a machine.
  for (const char* verb : {"--import", "--terminate", "--unregister", "--shutdown"})
    EXPECT_EQ(argv.find(verb), std::string::npos) << verb << "\n" << argv;
  // The token did reach the workspace's key file.
  EXPECT_EQ(settle("cat /run/velk/api-key", "abc", 1), "abc");

  ASSERT_TRUE(healthy_at);
  std::cout << fmt::format("[figure] launch to \"editor API :8821 already healthy\": {} ms\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(*healthy_at - launched).count());
}

// The machine's own editor extension (the stand-in its unit runs inside the machine, on the
// extension's port) is the one listener the client trusts: the kernel places its socket in the
// machine, the route answers the machine's identity, and its commands run in the machine.
TEST_F(RealLaunchPrep, TheMachinesOwnExtensionIsTrustedAndRunsTheCommandsInTheMachine) {
  ASSERT_NO_FATAL_FAILURE(ensure_booted());
  const auto started = testing::start_extension_standin("/home/velk/.cache/velk-standin");
  ASSERT_TRUE(started) << started.error();
  workspace::clear_velk_vscode_port_cache();
  workspace::reset_exec_route_trust();
  EXPECT_TRUE(workspace::extension_listener_trusted(*workspace::extension_settings().get()->peers, 8821));
  base::ScopedInstall<workspace::RouteIdentityGate> gate(workspace::route_identity_gate(),
                                                         workspace::RouteIdentityGate{.required = true});
  const auto routed = workspace::container_exec_r("cat /etc/tessaren-test-image", 30);
  ASSERT_EQ(routed.kind, workspace::RouteResult::Kind::output) << routed.text;
  EXPECT_EQ(routed.text, read_file(workspace::testing::kTestMarker));
  EXPECT_TRUE(workspace::exec_route_confirmed(8821));
  EXPECT_FALSE(workspace::exec_route_distrusted());
}

}  // namespace
}  // namespace td::setup
