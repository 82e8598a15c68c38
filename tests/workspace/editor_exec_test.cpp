#include "core/workspace/exec/editor_exec.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/route_trust.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "workspace/code_server_socket_standin.h"
#include "workspace/extension_standin.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::workspace::testing {
namespace {

using json = nlohmann::json;
using Kind = RouteResult::Kind;
using Unusable = RouteResult::Unusable;

class EditorExec : public ExtensionClientTest {};

TEST_F(EditorExec, RouteRunsTheCommandAndReadsItsAnswer) {
  auto& host = start_on(0);
  struct Case {
    std::string command;
    Kind kind;
    std::string text;
    uint64_t limit = 30;
  };
  for (const auto& c : std::vector<Case>{
           {"echo \"  hi  \"; echo $HOME", Kind::output, "  hi  \n" + host.home().string() + "\n"},
           {"echo oops >&2; echo out; exit 3", Kind::failure, "exit 3: oops"},
           {"printf '  a few words \\n'; exit 1", Kind::failure, "exit 1: a few words"},
           {"sleep 5", Kind::failure, "workspace command timed out after 1s", 1},
       }) {
    auto r = container_exec_r(c.command, c.limit);
    EXPECT_EQ(r.kind, c.kind) << c.command;
    EXPECT_EQ(r.text, c.text) << c.command;
    EXPECT_FALSE(r.truncated);
  }
  auto sent = host.requests_to("/exec").at(0)["body"];
  EXPECT_EQ(sent, json({{"command", "echo \"  hi  \"; echo $HOME"}, {"timeoutSec", 30}}));
  EXPECT_TRUE(editor_exec_ever_ok());
}

TEST_F(EditorExec, AnswerMembersOfOtherTypes) {
  auto& host = start_on(0);
  struct Case {
    long status;
    std::string body;
    Kind kind;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {200, "{\"stdout\":\"x\"}", Kind::failure, "exit -1: x"},
           {200, "{\"stdout\":\"x\",\"exitCode\":0,\"timedOut\":true}", Kind::failure,
            "workspace command timed out after 1s"},
           {500, "{\"stdout\":\"fine\",\"exitCode\":0}", Kind::output, "fine"},
           {200, "{\"stdout\":\"x\",\"exitCode\":1.5}", Kind::failure, "exit -1: x"},
           {200, "{\"stdout\":\"x\",\"exitCode\":18446744073709551615}", Kind::failure, "exit -1: x"},
       }) {
    host.behave("/exec", {{"status", c.status}, {"body", c.body}});
    auto r = container_exec_r("true", 1);
    EXPECT_EQ(r.kind, c.kind) << c.body;
    EXPECT_EQ(r.text, c.text) << c.body;
  }
}

TEST_F(EditorExec, RefusedAndUnreadableAnswersMakeTheRouteUnusable) {
  auto& host = start_on(0);
  for (long status : {403L, 404L}) {
    host.behave("/exec", {{"status", status}, {"body", "{}"}});
    auto r = container_exec_r("true", 1);
    EXPECT_EQ(r.kind, Kind::unusable);
    EXPECT_EQ(r.reason, Unusable::refused);
    ASSERT_TRUE(editor_exec_ok());
    EXPECT_FALSE(editor_exec_ok()->ok);
    reset_exec_gates();
  }
  host.behave("/exec", {{"status", 200}, {"body", "not json"}});
  auto r = container_exec_r("true", 1);
  EXPECT_EQ(r.kind, Kind::unusable);
  EXPECT_EQ(r.reason, Unusable::unanswered);
  EXPECT_FALSE(editor_exec_ever_ok());
}

TEST_F(EditorExec, HangingRouteIsUnansweredAfterItsLimit) {
  auto& host = start_on(0);
  host.behave("/exec", {{"hang", true}});
  settings_.exec_head_grace = 500ms;
  apply();
  auto r = container_exec_r("true", 1);  // head limit 1 s + 500 ms grace
  EXPECT_EQ(r.kind, Kind::unusable);
  EXPECT_EQ(r.reason, Unusable::unanswered);
  EXPECT_EQ(count_of(env_.log(), fmt::format("[exec] :{} /exec unusable (velk-vscode did not answer /exec within "
                                             "1.5s); the workspace helper only if the route never answered this session",
                                             host.port())),
            1u)
      << env_.log();
}

TEST_F(EditorExec, OutputAtTheCapIsReturnedMarkedAndNeverRunAgain) {
  auto& host = start_on(0);
  auto r = container_exec_r("head -c 63999 /dev/zero | tr '\\0' a", 5);
  EXPECT_EQ(r.kind, Kind::output);
  EXPECT_EQ(r.text.size(), 63999u);
  EXPECT_FALSE(r.truncated);

  // The extension keeps 64,000 characters: the caller gets them, marked, and the helper is not run.
  env_.respond("echo helper ran\n");
  auto whole = wsl_exec_velk("echo run >> $HOME/runs; head -c 70000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, std::string(64000, 'a') + std::string(kTruncatedMark));
  EXPECT_TRUE(env_.helper_calls().empty());
  EXPECT_EQ(read_file(host.home() / "runs"), "run\n");
  EXPECT_EQ(count_of(env_.log(), "/exec hit the 64000-character stream cap; the command is not run again"), 1u);
}

TEST_F(EditorExec, TransportFailureRetriesOnceOnTheNewHost) {
  auto& gone = start_on(0);
  EXPECT_EQ(velk_vscode_port(), gone.port());
  ASSERT_TRUE(editor_exec_available());
  gone.stop();
  auto& live = start_on(1);
  auto r = container_exec_r("echo moved", 5);
  EXPECT_EQ(r.kind, Kind::output);
  EXPECT_EQ(r.text, "moved\n");
  EXPECT_EQ(count_of(env_.log(), fmt::format("[exec] :{} went away; retrying on the live host :{}", gone.port(),
                                             live.port())),
            1u)
      << env_.log();
}

TEST_F(EditorExec, TransportFailureOnTheSamePortIsFinal) {
  auto& gone = start_on(0);
  EXPECT_EQ(velk_vscode_port(), gone.port());
  ASSERT_TRUE(editor_exec_available());
  gone.stop();
  auto r = container_exec_r("true", 5);
  EXPECT_EQ(r.kind, Kind::unusable);
  EXPECT_EQ(r.reason, Unusable::unanswered);
  EXPECT_EQ(count_of(env_.log(), fmt::format("[exec] :{} /exec unusable (velk-vscode /exec transport: ", gone.port())),
            1u)
      << env_.log();
}

TEST_F(EditorExec, StartUpWaitSendsOnceTheRouteAnswers) {
  // code-server runs (its socket listens) and the route has never answered: the call waits for
  // the route.
  CodeServerSocketStandIn code_server;
  ASSERT_TRUE(code_server.listening());
  settings_.route_wait_max = 10s;
  apply();
  std::unique_ptr<StandIn> late;
  std::thread starter([&] {
    std::this_thread::sleep_for(300ms);
    late = std::make_unique<StandIn>(env_.root() / "late", StandInOptions{.port = settings_.candidates[0]});
  });
  auto command = std::string(70, 'x');
  auto r = container_exec_r("echo waited # " + command, 20);
  starter.join();
  EXPECT_EQ(r.kind, Kind::output);
  EXPECT_EQ(r.text, "waited\n");
  EXPECT_EQ(count_of(env_.log(), "[exec] startup: waited for the editor route instead of the root helper: echo waited # " +
                                     std::string(46, 'x') + "\n"),
            1u)
      << env_.log();
}

TEST_F(EditorExec, NoWaitWhenCodeServerIsDown) {
  auto r = container_exec_r("true", 600);
  EXPECT_EQ(r.kind, Kind::unusable);
  EXPECT_EQ(r.reason, Unusable::unanswered);
}

TEST_F(EditorExec, WorkUserExecFallsBackOnlyBeforeTheRouteAnswered) {
  env_.respond("echo '  from helper  '\n");
  // Never answered: the helper runs.
  auto first = wsl_exec_velk("echo hi");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "from helper");
  ASSERT_EQ(env_.helper_calls().size(), 1u);
  EXPECT_EQ(env_.helper_calls()[0], "-d Velk-Workspace -u velk --exec bash -lc echo hi");

  // Once it has answered, an unanswered route never leads to the helper.
  set_editor_exec_ever_ok();
  auto second = wsl_exec_velk("echo hi");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kNoFallbackText);
  EXPECT_EQ(env_.helper_calls().size(), 1u);

  // A refusal still does.
  auto& host = start_on(0);
  clear_velk_vscode_port_cache();
  set_editor_exec_ok(std::nullopt);
  host.behave("/exec", {{"status", 404}, {"body", "{}"}});
  auto third = wsl_exec_velk("echo hi");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(env_.helper_calls().size(), 2u);
}

TEST_F(EditorExec, WorkUserExecThroughTheRoute) {
  auto& host = start_on(0);
  auto r = editor_exec("echo ' spaced '");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, " spaced \n");
  EXPECT_EQ(host.requests_to("/exec").at(0)["body"]["timeoutSec"], 600);
  EXPECT_TRUE(env_.helper_calls().empty());
}

// A command handed its settings reaches the host they name; the slot's, whose port nobody answers
// on, are never asked. The same holds for the editor route bound to them, which never falls back to
// the helper.
TEST_F(EditorExec, WorkUserExecWithHandedSettingsGoesWhereTheyPoint) {
  auto& host = start_on(0);
  ExtensionSettings handed = settings_;
  handed.candidates = {host.port()};
  settings_.candidates = {free_port()};
  apply();
  clear_velk_vscode_port_cache();
  auto r = wsl_exec_velk_with(handed, "echo ' spaced '");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, " spaced \n");
  EXPECT_EQ(host.requests_to("/exec").size(), 1u);

  const EditorRoute route = editor_route_with(handed);
  const RouteResult routed = route.run("echo routed; exit 4", 7);
  EXPECT_EQ(routed.kind, Kind::failure);
  EXPECT_EQ(routed.exit_status, 4);
  ASSERT_EQ(host.requests_to("/exec").size(), 2u);
  EXPECT_EQ(host.requests_to("/exec").at(1)["body"], json({{"command", "echo routed; exit 4"}, {"timeoutSec", 7}}));
  EXPECT_EQ(route_outcome(route.run("echo again", 7)), std::optional<ExecResult>(ExecResult("again\n")));
  EXPECT_TRUE(route.available());
  const ExecResult from_a_task =
      boost::asio::co_spawn(base::task_executor(), wsl_exec_velk_async_with(handed, "echo tasked"), boost::asio::use_future)
          .get();
  EXPECT_EQ(from_a_task, ExecResult("tasked\n"));
  EXPECT_EQ(host.requests_to("/exec").size(), 4u);
  EXPECT_TRUE(env_.helper_calls().empty());

  // Where the handed settings name no one who answers, the bound route is unusable; the slot's
  // route is not tried in its place.
  ExtensionSettings nobody = settings_;
  nobody.candidates = {free_port()};
  settings_.candidates = {host.port()};
  apply();
  clear_velk_vscode_port_cache();
  const std::size_t before = host.requests_to("/exec").size();
  EXPECT_EQ(editor_route_with(nobody).run("echo unheard", 7).kind, Kind::unusable);
  EXPECT_FALSE(editor_route_with(nobody).available());
  EXPECT_EQ(host.requests_to("/exec").size(), before);
  EXPECT_TRUE(env_.helper_calls().empty());
}

TEST_F(EditorExec, AWorkUserCommandsFailureKeepsItsExitStatusFromTheRoute) {
  auto& host = start_on(0);
  auto routed = editor_exec_coded("echo oops >&2; exit 1");
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().exit_status, 1);
  EXPECT_EQ(routed.error().text, "exit 1: oops");
  EXPECT_EQ(routed.error().code, ExecFailureCode::failed);
  auto timed = container_exec_r("sleep 5", 1);
  EXPECT_EQ(timed.exit_status, std::nullopt);
  EXPECT_EQ(timed.text, "workspace command timed out after 1s");
  EXPECT_EQ(host.requests_to("/exec").size(), 2u);
  EXPECT_TRUE(env_.helper_calls().empty());
}

TEST_F(EditorExec, AWorkUserCommandsFailureThroughTheHelperIsItsTextAlone) {
  env_.respond("echo gone >&2; exit 1\n");
  auto direct = editor_exec_coded("codex");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().exit_status, std::nullopt);
  EXPECT_EQ(direct.error().text, "gone");
  ASSERT_EQ(env_.helper_calls().size(), 1u);
}

TEST_F(EditorExec, DirectHelperRuns) {
  struct Case {
    std::string response;
    bool ok;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"echo '  out  '\n", true, "out"},
           {"echo ' only stdout '; exit 2\n", false, "only stdout"},
           {"echo out; echo ' err ' >&2; exit 2\n", false, "err"},
       }) {
    env_.respond(c.response);
    auto r = wsl_exec_velk_direct("true");
    EXPECT_EQ(r.has_value(), c.ok) << c.response;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.response;
  }
}

TEST_F(EditorExec, DirectHelperRefusalsAndTimeOut) {
  set_distro_boot_in_progress(true);
  EXPECT_EQ(wsl_exec_velk("true").error(), "workspace is still booting, try again in a moment");
  set_distro_boot_in_progress(false);
  set_user_stopped(true);
  EXPECT_EQ(wsl_exec_velk_direct("true").error(),
            "workspace stopped by user, start it before running workspace commands");
  set_user_stopped(false);

  settings_.direct_exec_limit = 300ms;
  apply();
  env_.respond("sleep 5\n");
  EXPECT_EQ(wsl_exec_velk_direct("true").error(), "the workspace did not answer within 300ms");
  EXPECT_GT(breaker_until(), 0u);
}

TEST_F(EditorExec, HelperPlaneFailureRunsTheCommandThroughTheRoute) {
  auto& host = start_on(0);
  ASSERT_TRUE(editor_exec_available());
  env_.respond("echo 'Wsl/Service/E_UNEXPECTED' >&2; exit 1\n");
  auto r = wsl_exec_velk_direct("echo via route; exit 4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "exit 4: via route");
  EXPECT_EQ(count_of(env_.log(), "[exec] wsl.exe answered E_UNEXPECTED; ran the command through the editor route instead"),
            1u);
  EXPECT_EQ(host.requests_to("/exec").at(0)["body"]["timeoutSec"], 120);
}

TEST_F(EditorExec, RootExecUsesSudoOnTheRouteOnceItAnswered) {
  auto& host = start_on(0);
  env_.respond("echo ' root helper '\n");
  // Before the route answered: the helper, as root.
  auto first = wsl_exec_root("id -u");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "root helper");
  EXPECT_EQ(env_.helper_calls().at(0), "-d Velk-Workspace -u root --exec bash -lc id -u");
  EXPECT_TRUE(host.requests_to("/exec").empty());

  set_editor_exec_ever_ok();
  auto second = wsl_exec_root("echo \"it's\"");
  auto sent = host.requests_to("/exec").at(0)["body"];
  EXPECT_EQ(sent["command"], "sudo -n bash -lc 'echo \"it'\\''s\"'");
  EXPECT_EQ(sent["timeoutSec"], 120);
  if (second) {
    EXPECT_EQ(*second, "it's");  // where sudo works in the stand-in's shell
  }
}

TEST_F(EditorExec, ListenersOutsideTheMachineGetNoCommandAndTheHelperRunsIt) {
  env_.respond("echo ' from helper '\n");
  for (StandInPlace place : {StandInPlace::host_other_user, StandInPlace::host}) {
    auto& squatter = start_on(0, {.place = place});
    clear_velk_vscode_port_cache();
    // Even after the route has answered once: nothing reached the listener, so the helper may run it.
    set_editor_exec_ever_ok();
    auto r = wsl_exec_velk("echo secret-key");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "from helper");
    for (const auto& sent : {container_exec_r("cat ~/.ssh/id_ed25519", 5), container_exec_r("true", 5)}) {
      EXPECT_EQ(sent.kind, Kind::unusable);
      EXPECT_EQ(sent.reason, Unusable::refused);
      EXPECT_EQ(sent.text, fmt::format("the listener on :{} is not inside the workspace machine", squatter.port()));
    }
    EXPECT_TRUE(squatter.requests().empty());
    squatter.stop();
    reset_exec_gates();
  }
  EXPECT_EQ(env_.helper_calls().size(), 2u);
  EXPECT_EQ(env_.helper_calls().at(0), "-d Velk-Workspace -u velk --exec bash -lc echo secret-key");
}

// The connection a request goes out on is the one judged, after it is made: a listener that takes
// the port between two requests (after the machine's extension left it) gets neither the command
// nor the token, and with nothing listening nothing is sent at all.
TEST_F(EditorExec, AListenerThatTakesThePortBetweenTwoRequestsGetsNothing) {
  using FailureKind = ExtensionFailure::Kind;
  for (StandInPlace place : {StandInPlace::host, StandInPlace::host_other_user}) {
    SCOPED_TRACE(place == StandInPlace::host ? "this user's listener on the host" : "another user's listener");
    auto& own = start_on(0);
    const ExtensionExchange exec{.method = "POST",
                                 .port = own.port(),
                                 .path = "/exec",
                                 .json_body = json{{"command", "echo secret"}, {"timeoutSec", 5}}.dump(),
                                 .head_limit = 5s};
    auto first = extension_exchange(*settings_.peers, exec);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->status, 200);
    own.stop();

    auto nothing = extension_exchange(*settings_.peers, exec);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind, FailureKind::not_connected) << nothing.error().text;

    auto& squatter = start_on(0, {.place = place});
    ASSERT_EQ(squatter.port(), exec.port);
    auto second = extension_exchange(*settings_.peers, exec);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, FailureKind::untrusted) << second.error().text;
    EXPECT_TRUE(squatter.requests().empty());
    // The pre-check of the exec route says the same of it.
    EXPECT_FALSE(extension_listener_trusted(*settings_.peers, exec.port));
    EXPECT_TRUE(extension_listener_refused(*settings_.peers, exec.port));
    squatter.stop();
    settings_.peers->trust().reset();
  }
  // Nothing listening is nothing to trust, and no refusal either (the extension may be starting).
  EXPECT_FALSE(extension_listener_trusted(*settings_.peers, settings_.candidates.at(0)));
  EXPECT_FALSE(extension_listener_refused(*settings_.peers, settings_.candidates.at(0)));
}

TEST_F(EditorExec, TheStandInRunsCommandsOnlyForThisRunsToken) {
  auto& host = start_on(0);
  EXPECT_EQ(container_exec_r("echo ok", 5).text, "ok\n");
  ExtensionSettings other = settings_;
  other.peers = std::make_shared<const ExtensionPeers>(
      ExtensionPeers::Boundaries{.records = settings_.peers->records(), .token = "another run's"});
  extension_settings().install(other);
  auto refused = container_exec_r("echo ok", 5);
  apply();
  EXPECT_EQ(refused.kind, Kind::unusable);
  EXPECT_EQ(refused.reason, Unusable::refused);
  EXPECT_EQ(host.requests_to("/exec").size(), 2u);
}

TEST_F(EditorExec, TheFirstCommandOnARouteWaitsForItsIdentity) {
  base::ScopedInstall<RouteIdentityGate> gate(route_identity_gate(), RouteIdentityGate{.required = true});
  struct Case {
    std::string own;     // our machine's identity, as the helper reads it
    std::string routed;  // the stdout of every /exec answer of the route; "-": an answer without one
    bool used;
    bool distrusted;
  };
  const std::vector<Case> cases = {
      {"velk-1234", "velk-1234\n", true, false},
      {"velk-1234", "velk-9999\n", false, true},
      {"velk-1234", "", true, false},       // an empty answer names no other machine
      {"velk-1234", "-", false, false},     // an unusable answer settles nothing
      {"", "anything\n", true, false},       // an image without an identity: the kernel's word alone
  };
  for (const auto& c : cases) {
    reset_exec_route_trust();
    reset_exec_gates();
    env_.respond("echo '" + c.own + "'\n");
    auto& host = start_on(0);
    clear_velk_vscode_port_cache();
    const json body = c.routed == "-" ? json{{"exitCode", 0}} : json{{"stdout", c.routed}, {"exitCode", 0}};
    host.behave("/exec", {{"status", 200}, {"body", body.dump()}});
    auto r = container_exec_r("echo run", 5);
    const std::string shown = c.own + " / " + c.routed;
    EXPECT_EQ(r.kind == Kind::output, c.used) << shown << ": " << r.text;
    const auto execs = host.requests_to("/exec");
    ASSERT_EQ(execs.size(), c.own.empty() || !c.used ? 1u : 2u) << shown;
    EXPECT_EQ(execs.back()["body"]["command"], c.used ? "echo run" : "cat /etc/velk-distro-id 2>/dev/null") << shown;
    EXPECT_EQ(exec_route_distrusted().has_value(), c.distrusted) << shown;
    EXPECT_EQ(exec_route_confirmed(host.port()), c.used) << shown;
    // Unsettled: the next command asks again.
    if (!c.used && !c.distrusted) {
      EXPECT_NE(container_exec_r("echo again", 5).kind, Kind::output);
      const auto again = host.requests_to("/exec");
      ASSERT_EQ(again.size(), execs.size() + 1) << shown;
      EXPECT_EQ(again.back()["body"]["command"], "cat /etc/velk-distro-id 2>/dev/null") << shown;
    }
    // Confirmed once: the next command goes straight on.
    if (c.used) {
      EXPECT_EQ(container_exec_r("echo again", 5).kind, Kind::output);
      EXPECT_EQ(host.requests_to("/exec").size(), execs.size() + 1) << shown;
    }
    host.stop();
  }
  EXPECT_EQ(count_of(env_.log(), "answered the identity"), 1u) << env_.log();
}

TEST(ShellQuote, OneLiteralWord) {
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  auto r = base::run({.argv = {"bash", "-c", "printf %s " + shell_quote("a'b $x `y` \"z\"")}}, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a'b $x `y` \"z\"");
}

TEST(SilentCmd, WslNamesBecomeTheRootHelper) {
  EXPECT_EQ(silent_cmd("C:\\Windows\\System32\\WSL.EXE").argv.at(0), "sudo");
  EXPECT_EQ(silent_cmd("wslx").argv, std::vector<std::string>{"wslx"});
  auto r = run_powershell_capture("Get-Date");
  if (!r) {
    EXPECT_TRUE(r.error().starts_with("powershell spawn: ")) << r.error();
  }
}

}  // namespace
}  // namespace td::workspace::testing
