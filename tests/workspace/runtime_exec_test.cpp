#include "core/workspace/exec/runtime_exec.h"

#include <gtest/gtest.h>

#include "support/test_clock.h"

#include "workspace/extension_standin.h"

namespace td::workspace::testing {
namespace {

class RuntimeExec : public ExtensionClientTest {};

// The script travels as base64, so the shells in between find nothing to expand. The search for
// quotes, dollars, backticks, backslashes and newlines starts at offset 5, just past "echo ". Two
// more bash layers then prove it: printf reuses its format for both arguments, giving it's $HOME
// `id`| and é|, with $HOME and `id` still literal.
TEST(ExpansionProof, ScriptReachesBashUnchangedThroughShellLayers) {
  std::string script = "x='it'\"'\"'s $HOME `id`'\nprintf '%s|' \"$x\" \"é\"\n";
  auto proof = expansion_proof(script);
  EXPECT_TRUE(proof.starts_with("echo ")) << proof;
  EXPECT_TRUE(proof.ends_with(" | base64 -d | bash")) << proof;
  EXPECT_EQ(proof.find_first_of("'\"$`\\\n", 5), std::string::npos);
  auto nested = "bash -c " + shell_quote("bash -lc " + shell_quote(proof));
  auto r = base::run({.argv = {"bash", "-c", nested}}, 60s);  // a hang guard only
  ASSERT_TRUE(r && r->exit_code == 0);
  EXPECT_EQ(r->out, "it's $HOME `id`|é|");
  // An empty script encodes to nothing, which leaves two spaces in a row.
  EXPECT_EQ(expansion_proof(""), "echo  | base64 -d | bash");
}

TEST_F(RuntimeExec, RouteIsUsedOnlyAfterItAnsweredOnce) {
  auto& host = start_on(0);
  env_.respond("echo helper\n");
  auto first = exec_in_distro({"-u", "velk", "--", "bash", "-lc", "echo route"});
  ASSERT_TRUE(first) << first.error();
  // Helper output comes back as written, newline included; the routed answer below is trimmed to
  // "route".
  EXPECT_EQ(*first, "helper\n");
  EXPECT_EQ(env_.helper_calls().at(0), "-d Velk-Workspace -u velk -- bash -lc echo route");
  EXPECT_TRUE(host.requests_to("/exec").empty());

  set_editor_exec_ever_ok();
  auto second = exec_in_distro({"-u", "velk", "--", "bash", "-lc", "echo ' route '"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "route");
  EXPECT_EQ(env_.helper_calls().size(), 1u);

  // Still unusable after answering: the runtime falls back to the helper.
  host.behave("/exec", {{"status", 404}, {"body", "{}"}});
  auto third = exec_in_distro({"-u", "velk", "--", "bash", "-lc", "echo again"});
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(env_.helper_calls().size(), 2u);
}

TEST_F(RuntimeExec, CommandHelpersAndTheirHelperArguments) {
  env_.respond("echo out\n");
  EXPECT_EQ(dexec("a b").value(), "out\n");
  EXPECT_EQ(dexec_root("c d").value(), "out\n");
  EXPECT_EQ(dexec_long("e f", 5).value(), "out\n");
  EXPECT_EQ(dexec_root_long("g h", 5).value(), "out\n");
  // Of the four, dexec alone adds setsid; the root forms differ from the others by their -u
  // argument.
  EXPECT_EQ(env_.helper_calls(), (std::vector<std::string>{
                                     "-d Velk-Workspace -u velk -- setsid bash -lc a b",
                                     "-d Velk-Workspace -u root -- bash -lc c d",
                                     "-d Velk-Workspace -u velk -- bash -lc e f",
                                     "-d Velk-Workspace -u root -- bash -lc g h",
                                 }));
}

TEST_F(RuntimeExec, LongHelperFailures) {
  env_.respond("echo ' bad ' >&2; exit 5\n");
  EXPECT_EQ(dexec_long("x", 5).error(), "exit 5: bad");
  // A killed shell has no exit code of its own, so -1 stands in, and an empty stderr leaves
  // nothing after the colon.
  env_.respond("kill -9 $$\n");
  EXPECT_EQ(dexec_root_long("x", 5).error(), "exit -1: ");
  env_.respond("sleep 5\n");
  EXPECT_EQ(dexec_long("x", 1).error(), "workspace command timed out after 1s");
  EXPECT_EQ(breaker_until(), 0u);  // long jobs leave the breaker alone
}

TEST_F(RuntimeExec, TheOnFormsRunTheHelperThroughTheRunnerTheyAreHanded) {
  // The runner's own route takes what the failing management plane could not run.
  auto routed = std::make_shared<std::vector<std::string>>();
  auto& runner = new_test_runner({.clock = skipping_clock(),
                                  .route = [routed](const std::string& command, uint64_t) {
                                    routed->push_back(command);
                                    return RouteResult::output("through the runner's route\n");
                                  },
                                  .http_liveness = [] { return HttpLiveness::not_alive; }});
  env_.respond("echo 'Wsl/Service/E_UNEXPECTED' >&2; exit 1\n");
  EXPECT_EQ(exec_in_distro_on(runner, {"-u", "velk", "--", "bash", "-lc", "echo a"}).value(),
            "through the runner's route\n");
  EXPECT_EQ(dexec_root_on(runner, "echo b").value(), "through the runner's route\n");
  EXPECT_EQ(machine_exec_on(runner).dexec("echo c").value(), "through the runner's route\n");
  // The helper's arguments are rewritten for the route: -u velk leaves no trace, -u root becomes
  // sudo -n, and each remaining word is quoted separately.
  EXPECT_EQ(*routed, (std::vector<std::string>{"'bash' '-lc' 'echo a'", "sudo -n 'bash' '-lc' 'echo b'",
                                               "'setsid' 'bash' '-lc' 'echo c'"}));
  // The failure was noted by the runner that ran it, not by the program's.
  EXPECT_EQ(runner.fail_streak(), 1u);
  EXPECT_EQ(program_runner().fail_streak(), 0u);
}

TEST_F(RuntimeExec, DexecTakesTheRouteFirst) {
  auto& host = start_on(0);
  // Unlike exec_in_distro, dexec asks the route before it has been marked as working, and it keeps
  // the spaces and newline.
  EXPECT_EQ(dexec("echo ' kept '").value(), " kept \n");
  set_editor_exec_ever_ok();
  (void)dexec_root("id -u");
  EXPECT_EQ(host.requests_to("/exec").at(1)["body"]["command"], "sudo -n bash -lc 'id -u'");
  EXPECT_TRUE(env_.helper_calls().empty());
}

TEST_F(RuntimeExec, LaunchQuietWindow) {
  int asked = 0;
  HttpLiveness answer = HttpLiveness::not_alive;
  td::test::TestClock clock;
  const LaunchQuietWindow::Options options{.attempts = 3, .spacing = 10ms, .window = 0ms};
  LaunchQuietWindow silent({.http_liveness = [&] { return ++asked, answer; }, .clock = clock}, options);
  EXPECT_FALSE(silent.wait());
  EXPECT_FALSE(silent.wait());
  // The first wait() uses up its three attempts; the second repeats the verdict without asking
  // again or logging a second line.
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(count_lines_with_number(env_.log(), "[machine-startup] code-server did not answer over HTTP within ",
                                    " ms: the launch tasks run now, failures are observe-only for the boot window"),
            1u)
      << env_.log();

  answer = HttpLiveness::alive;
  LaunchQuietWindow answering({.http_liveness = [&] { return ++asked, answer; }, .clock = clock}, options);
  EXPECT_TRUE(answering.wait());
  // The count carries on from 3: one live answer ends the wait, so the other two attempts are not
  // used.
  EXPECT_EQ(asked, 4);
}

}  // namespace
}  // namespace td::workspace::testing
