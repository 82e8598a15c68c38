// The checks and the Doctor against the booted test machine (the real root helper, the cached test
// image with its real code-server and relay). The machine name is the host's one: these run only
// from the ctest entry that holds the workspace machine lock, and never touch a Velk-Workspace that
// is not the test image's.

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "health/checks/catalogue.h"
#include "health/checks/checks.h"
#include "health/checks/clock_check.h"
#include "health/checks/doctor.h"
#include "health_surroundings.h"
#include "support/run_on_tasks.h"
#include "workspace/real_machine.h"
#include "workspace/runtime/workspace_health.h"
#include "workspace/services/velk_services.h"

namespace td::health {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using workspace::testing::as_root;
using workspace::testing::as_velk;
using workspace::testing::settle;

// Gives each test the booted machine and a port set in which only the machine's own services
// answer. The tests change files inside that machine, and TearDown removes them again.
class RealHealth : public workspace::testing::RealMachine {
 protected:
  void SetUp() override {
    RealMachine::SetUp();
    // A skip inside the base's SetUp returns only from that function, so it has to be asked for
    // here before anything touches the machine.
    if (IsSkipped()) return;
    ensure_booted();
    // The program's port set: code-server where the machine serves it, nothing on the proxy's.
    base::PortConfig ports;
    // A free port has no listener, so checks that go to the proxy cannot reach a program running
    // on the host.
    ports.proxy = testing::free_port();
    ports.control = testing::free_port();
    base::set_runtime_ports(ports);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp as well, and then there is no machine to clean up.
    if (IsSkipped()) return;
    (void)as_root("rm -f /usr/local/bin/codex /etc/profile.d/td-health-test.sh /home/velk/.config/velk-identity.json "
                  "/home/velk/.claude/.credentials.json");
  }
  // The only time reference is a loopback port with no listener, so the tests do not depend on a
  // time server on the network.
  const ClockCheck clock_{{.clock = base::system_clock()},
                         {.references = {fmt::format("http://127.0.0.1:{}/", testing::free_port())}}};
  // Declared after the clock check, which it is given when it is built.
  const CheckCatalogue catalogue_{{.clock_check = clock_, .clock = base::system_clock()}};
};

// Runs the checks on real output, partly with the same contents as the fake workspace's table, so
// that the fake's answers can be trusted to match.
TEST_F(RealHealth, RecordsOfTheRunningMachine) {
  // Started first, as the relay check below needs a relay that answers.
  ASSERT_TRUE(workspace::start_relay_held(workspace::program_runner(), workspace::testing::system_waits()));
  // The variables are set by a profile script, so they appear only if the check reads the
  // environment of a login shell. The doubled braces are plain text here and are expected
  // unchanged.
  ASSERT_TRUE(as_root("printf '%s\\n' 'export VELK_FERRIN_URL=https://f.example' 'export VELK_TESSAREN_URL=http://t:1' "
                      "'export VSCODE_PROXY_URI=http://p/{{port}}' 'export VELK_DESKTOP_MODE=1' "
                      "> /etc/profile.d/td-health-test.sh"));

  EXPECT_EQ(check_workspace(base::system_clock())["details"], (json{{"distro", "Velk-Workspace"}, {"runtime", "nspawn"}}));
  const json env = check_env_vars(base::system_clock());
  EXPECT_EQ(env["details"], (json{{"VELK_DESKTOP_MODE", "1"},
                                  {"VELK_FERRIN_URL", "https://f.example"},
                                  {"VELK_TESSAREN_URL", "http://t:1"},
                                  {"VSCODE_PROXY_URI", "http://p/{{port}}"}}))
      << env.dump();
  const json ports = check_ports(base::system_clock());
  EXPECT_EQ(ports["ok"], true) << ports.dump();
  const json code_server = check_code_server(base::system_clock());
  EXPECT_EQ(code_server["ok"], true) << code_server.dump();
  const json relay = check_relay(base::system_clock());
  EXPECT_EQ(relay["message"], "Relay healthy on :8766 inside container") << relay.dump();
  // The real relay answers with JSON, so its details are an object; for plain text they would be
  // null.
  EXPECT_TRUE(relay["details"].is_object()) << relay.dump();

  // No extensions.json: code-server finds the two folders itself (a hand-written list it calls invalid).
  ASSERT_TRUE(as_velk("mkdir -p ~/.local/share/code-server/extensions && rm -f ~/.local/share/code-server/extensions/extensions.json && "
                      "for d in velk.velk-vscode-1.0.0 "
                      "anthropic.claude-code-2.0.0; do mkdir -p ~/.local/share/code-server/extensions/$d; "
                      "n=${d%-*}; printf '{\"name\":\"%s\",\"publisher\":\"%s\",\"version\":\"%s\",\"engines\":"
                      "{\"vscode\":\"*\"}}' \"${n#*.}\" \"${n%%.*}\" \"${d##*-}\" "
                      "> ~/.local/share/code-server/extensions/$d/package.json; done"));
  // The shell loop above takes each manifest from the folder's name. From velk.velk-vscode-1.0.0
  // it cuts the version 1.0.0 after the last dash, the publisher velk before the first dot, and
  // the name velk-vscode between them.
  const json extensions = check_extensions(base::system_clock());
  EXPECT_EQ(extensions["message"], "velk.velk-vscode + anthropic.claude-code installed") << extensions.dump();

  ASSERT_TRUE(as_velk("mkdir -p ~/.config && printf '%s' '{\"user\":\"a\",\"repo\":\"b\"}' > ~/.config/velk-identity.json"));
  EXPECT_EQ(check_identity(base::system_clock())["message"], "user=a, repo=b, org=");
  // Overwrites the valid file: the file is there but cannot be parsed, which gives the same error
  // as missing fields.
  ASSERT_TRUE(as_velk("printf 'nope' > ~/.config/velk-identity.json"));
  EXPECT_EQ(check_identity(base::system_clock())["error"], "Identity file exists but missing user or repo fields");

  ASSERT_TRUE(as_velk("mkdir -p ~/.claude && printf '{}' > ~/.claude/.credentials.json"));
  EXPECT_EQ(check_claude_auth(base::system_clock())["error"], "Credentials file exists but contains no tokens");
  // The same file, now with a token entry, turns the failure into a signed-in record.
  ASSERT_TRUE(as_velk("printf '{\"claudeAiOauth\":{\"accessToken\":\"x\"}}' > ~/.claude/.credentials.json"));
  EXPECT_EQ(check_claude_auth(base::system_clock())["signed_in"], true);
}

// The fake exits only if its standard input is a terminal. The failure is thus seen only if the
// probe really gives the program a terminal; through a pipe it would keep running.
TEST_F(RealHealth, ACodexThatExitsAtOnceInATerminalIsTold) {
  ASSERT_TRUE(as_root("printf '#!/bin/sh\\ncase \"$*\" in *--version*) echo codex-cli 0.1; exit 0;; esac\\n"
                      "[ -t 0 ] && exit 1\\nexec sleep 30\\n' > /usr/local/bin/codex && chmod 755 /usr/local/bin/codex"));
  const json exits = check_codex_terminal(base::system_clock());
  EXPECT_TRUE(exits["error"].get<std::string>().starts_with("A Codex terminal closes at once: terminal : exited, rc=1"))
      << exits.dump();

  // Writing over the file keeps its mode, so the execute bit set before still holds.
  ASSERT_TRUE(as_root("printf '#!/bin/sh\\ncase \"$*\" in *--version*) echo codex-cli 0.1; exit 0;; esac\\n"
                      "exec sleep 30\\n' > /usr/local/bin/codex"));
  const json runs = check_codex_terminal(base::system_clock());
  EXPECT_EQ(runs["ok"], true) << runs.dump();
  EXPECT_EQ(runs["details"]["version"], "codex-cli 0.1") << runs.dump();
}

TEST_F(RealHealth, TheDoctorRestartsAStoppedCodeServerAndTheHealthObjectSeesIt) {
  ASSERT_TRUE(as_root("systemctl stop code-server.service"));
  // Waits for the stop to show before the Doctor looks. "|| true" is needed because is-active
  // exits with an error for a stopped unit.
  EXPECT_EQ(settle("systemctl is-active code-server.service || true", "inactive"), "inactive");

  Doctor doctor({.check_all = [this] { return catalogue_.check_all(); }, .clock_check = clock_,
                 .clock = base::system_clock(), .runner = workspace::testing::new_test_runner(base::system_clock())});
  const json answer = test::run_on_tasks(doctor.run(true));
  // Held as JSON, so that std::count can compare it with the elements of the actions array.
  const json restarted = "Restarted the workspace's code-server and relay";
  // Exactly one restart: none would mean that the stopped service was missed, two that it was
  // repaired twice.
  EXPECT_EQ(std::count(answer["actions"].begin(), answer["actions"].end(), restarted), 1) << answer.dump();
  // Stops here if no second round of checks was made, as the next line reads into it.
  ASSERT_TRUE(answer["after"].is_object()) << answer.dump();
  // Relies on the port integrity check being the last in the list; the next line would show a
  // changed order.
  const json& integrity = answer["after"]["checks"].back();
  EXPECT_EQ(integrity["check"], "port-integrity");
  EXPECT_EQ(integrity["ok"], true) << integrity.dump();

  const json health = workspace::workspace_health_blocking(workspace::program_runner());
  // The health object is asked separately from the Doctor and must agree that nothing is left to
  // do.
  EXPECT_EQ(health["_next"], nullptr) << health.dump();
  EXPECT_EQ(health["distro_running"], true) << health.dump();
  EXPECT_EQ(health["editor_will_load"], true) << health.dump();
  EXPECT_FALSE(health.contains("error")) << health.dump();
}

}  // namespace
}  // namespace td::health
