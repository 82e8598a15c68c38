/*
 * Checks the runtimes that report on, start, stop and set up the workspace machine, first against
 * a fake helper and then against the real one. In the fake tests the helper's bash rules note each
 * service call, so a test can compare the order of the calls with the log and the returned status.
 * NspawnHostRuntime wraps a WslDistroRuntime and prepares the host before passing a start or
 * set-up on to it. The gates, the query cache, the held code-server child and the memory of the
 * host-ready message belong to the process, so the fixtures reset them around each test.
 */
#include "workspace/runtime/runtime.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "services_surroundings.h"
#include "support/machine_lock.h"
#include "support/requirement.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "workspace/services/held_children.h"
#include "workspace/test_runner.h"

namespace td::workspace {
namespace {

using testing::count_of;
using testing::ScopedEnv;
using testing::write_file;
namespace fs = std::filesystem;

// Clears what one test could leave for the next in this process. Without the last call, the
// "helper ready" line counted in the host runtime test would depend on whether an earlier test had
// already caused it to be logged.
void reset_all() {
  reset_exec_gates();
  reset_machine_queries();
  code_server_child().clear();
  reset_host_ready_said();
}

// A runner of the test's own for the runtime under test, on a clock whose waits pass at once.
ManagementRunner& own_runner() { return testing::new_test_runner(testing::skipping_clock()); }

// Takes away the pause between a terminate and the check that the machine stopped; the other
// timings keep their defaults.
MachineRuntimeTiming quick() {
  MachineRuntimeTiming t;
  t.stop_verify_wait = std::chrono::milliseconds(0);
  return t;
}

// Reports a definite "not alive" rather than an error, so the status sees a code-server that is
// down, not a probe that failed.
CodeServerLiveness code_server_down() {
  CodeServerLiveness down;
  down.alive = []() -> std::expected<bool, std::string> { return false; };
  return down;
}

TEST(RuntimeInterface, KindAndStatusRecord) {
  auto runtime = select_runtime(testing::skipping_waits(), own_runner());
  EXPECT_EQ(runtime->kind(), RuntimeKind::NspawnHost);
  EXPECT_EQ(runtime_kind_text(runtime->kind()), "NspawnHost");
  EXPECT_EQ(runtime_kind_text(RuntimeKind::WslDistro), "WslDistro");
  // An empty status still writes its six keys, with null for the missing id and error, so a reader
  // can count on the keys being there.
  EXPECT_EQ(to_json(ContainerStatus{}).dump(),
            R"({"runtime_available":false,"workspace_installed":false,"container_exists":false,)"
            R"("container_running":false,"container_id":null,"error":null})");
  ContainerStatus up{true, true, true, true, "Velk-Workspace", std::nullopt};
  EXPECT_EQ(to_json(up).dump(),
            R"({"runtime_available":true,"workspace_installed":true,"container_exists":true,)"
            R"("container_running":true,"container_id":"Velk-Workspace","error":null})");
}

TEST(RuntimeInterface, MachineDirectory) {
  ScopedEnv xdg("XDG_DATA_HOME", "/data");
  EXPECT_EQ(WslDistroRuntime(testing::skipping_waits(), own_runner()).directory(), fs::path("/data/Velk/TessarenDesktop/wsl/Velk-Workspace"));
  testing::WorkspaceEnv env;
  write_file(env.root() / "file", "");
  // A regular file stands where a parent directory is needed, so creation fails even for root,
  // which a permission-based test could not ensure.
  auto made = ensure_distro_dir_exists(env.root() / "file" / "sub");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("failed to create workspace dir \"" + (env.root() / "file" / "sub").string() + "\": "))
      << made.error();
  // Neither a nor b exists yet: missing parents are made along the way.
  EXPECT_TRUE(ensure_distro_dir_exists(env.root() / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(env.root() / "a" / "b"));
}

// The fixture for the fake-helper tests. GoogleTest builds a new one for each test, so env_ and
// its helper rules exist before SetUp() runs and outlast TearDown().
class MachineRuntime : public ::testing::Test {
 protected:
  // The services reach the machine by the editor's exec once an extension answers: the workspace
  // a machine test may be running beside these shares this computer's loopback, so none is asked.
  void SetUp() override {
    reset_all();
    testing::reset_workspace_state();
    reset_extension_client();
    testing::no_editor_extension();
  }
  // Repeats the resets and also drops the settings no_editor_extension() installed, which would
  // otherwise stay in force for later tests in this process.
  void TearDown() override {
    reset_all();
    testing::reset_workspace_state();
    reset_extension_client();
    extension_settings().reset();
  }

  // The machine answers the services that start calls and notes them (calls()); `extra` is bash
  // for every other helper call. Odd key files answer "no route" instead of their mark.
  void record_services(bool odd_key_files = false, const std::string& extra = "") {
    if (odd_key_files) write_file(env_.helper_dir() / "persist-odd", "");
    // The rules are joined in order: prelude, noted services, then extra, so a test's own bash
    // comes after the shared rules.
    env_.respond(std::string(testing::kRulePrelude) + std::string(testing::kNotedServiceRules) + extra);
  }
  // The machine's code-server never runs: the status asks it, not the workspace a machine test
  // may be running beside these.
  static WslDistroRuntime runtime() { return WslDistroRuntime(testing::skipping_waits(), own_runner(), quick(), code_server_down()); }
  std::vector<std::string> calls() const { return testing::service_notes(env_); }
  // Removes the notes file so that calls() afterwards shows just what the next step did.
  void clear_calls() { fs::remove(env_.helper_dir() / "notes"); }

  testing::WorkspaceEnv env_;
};

TEST_F(MachineRuntime, StatusWhenTheHelperCannotRun) {
  env_.respond("echo 'sudo: a password is required' >&2; exit 1");
  auto status = runtime().get_status();
  // A helper that cannot run is an answer, not a failed call: the result holds a status whose
  // flags are false and whose error field gives the reason.
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->runtime_available);
  EXPECT_FALSE(status->workspace_installed || status->container_exists || status->container_running);
  EXPECT_EQ(status->container_id, std::nullopt);
  ASSERT_TRUE(status->error);
  EXPECT_TRUE(status->error->starts_with("Workspace helper not available: ")) << *status->error;
  EXPECT_EQ(to_json(*status).size(), 6u);
}

TEST_F(MachineRuntime, StatusOfARegisteredMachineWithCodeServerDown) {
  record_services();
  env_.machine_manager(true, "Velk-Workspace", "running");
  auto status = runtime().get_status();
  ASSERT_TRUE(status);
  // The machine is listed as running, yet container_running is false: that flag needs code-server
  // to answer, while the two before it need just the registration.
  EXPECT_EQ(*status, (ContainerStatus{true, true, true, false, "Velk-Workspace", std::nullopt}));

  env_.machine_manager(true);
  // The machine list is cached, so without this reset the second status could still see the
  // machine that has just been taken off the list.
  reset_machine_queries();
  EXPECT_EQ(*runtime().get_status(), (ContainerStatus{true, false, false, false, std::nullopt, std::nullopt}));
}

TEST_F(MachineRuntime, StartNeedsARegisteredMachine) {
  record_services();
  env_.machine_manager(true);
  auto started = runtime().start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Distro 'Velk-Workspace' is not registered, run setup_and_start first");
  // Registration is checked before any service is touched, so a refused start leaves no notes.
  EXPECT_TRUE(calls().empty());
}

TEST_F(MachineRuntime, StartPersistsTheSessionKeyWhenThereIsOne) {
  record_services(true);
  env_.machine_manager(true, "Velk-Workspace", "running");
  auto started = runtime().start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(calls(), (std::vector<std::string>{"start_code_server", "persist <none>"}));
  EXPECT_EQ(count_of(env_.log(), "[machine] api-key persistence failed (non-fatal): api-key persistence unexpected "
                                 "output: no route"),
            1u);
  EXPECT_EQ(started->container_id, "Velk-Workspace");

  clear_calls();
  fs::create_directories(env_.appdata());
  // The spaces and the newline around the key are there to be trimmed: the machine must be handed
  // exactly key-123.
  write_file(env_.appdata() / "tessaren-session.txt", "  key-123 \n");
  ASSERT_TRUE(runtime().start());
  EXPECT_EQ(calls(), (std::vector<std::string>{"start_code_server", "persist key-123"}));
}

// The start brings code-server up on the waits the runtime was handed: its settle after the start
// goes on their clock and lasts their length.
TEST_F(MachineRuntime, StartPausesOnTheWaitsItWasHanded) {
  record_services();
  env_.machine_manager(true, "Velk-Workspace", "running");
  testing::NotingClock clock;
  // 1234 ms is an unusual length on purpose: finding it among the noted waits shows that the
  // settle pause came from these waits and not from a default.
  const ServiceWaits waits({.clock = clock}, {.after_start = std::chrono::milliseconds(1234)});
  ASSERT_TRUE(WslDistroRuntime(waits, own_runner(), quick(), code_server_down()).start());
  EXPECT_EQ(calls(), (std::vector<std::string>{"start_code_server", "persist <none>"}));
  const std::vector<std::chrono::milliseconds> paused = clock.waits();
  EXPECT_NE(std::find(paused.begin(), paused.end(), std::chrono::milliseconds(1234)), paused.end());
}

TEST_F(MachineRuntime, StopLatchesUntilAnExplicitSetUp) {
  record_services();
  // A machine in the "closing" state counts as stopped, which is why the verification below
  // reports Stopped.
  env_.machine_manager(true, "Velk-Workspace", "closing");
  WslDistroRuntime runtime = MachineRuntime::runtime();
  ASSERT_TRUE(runtime.stop());
  EXPECT_TRUE(user_stopped());
  EXPECT_EQ(env_.helper_calls().at(0), "--terminate Velk-Workspace");
  // This copy is taken before the later start and set-up, so the counts below cover the stop
  // alone. Its two commands are the terminate and the check that follows it.
  std::string log = env_.log();
  EXPECT_EQ(count_of(log, "[machine] user stop requested, latching stopped state (suppresses stats/health probes so "
                          "nothing starts the workspace machine again)"),
            1u);
  EXPECT_EQ(count_of(log, "[cmd] $ "), 2u);
  EXPECT_EQ(count_of(log, "--terminate Velk-Workspace"), 1u);
  EXPECT_EQ(count_of(log, "[machine] workspace machine stopped (Velk-Workspace), staying stopped until an explicit start"),
            1u);
  EXPECT_EQ(count_of(log, "   (verify it actually stopped)"), 1u);
  EXPECT_EQ(count_of(log, "[machine] verified: Velk-Workspace is Stopped (checked 2s after terminate)"), 1u);

  // start leaves the latch alone; set-up clears it.
  ASSERT_TRUE(runtime.start());
  EXPECT_TRUE(user_stopped());
  ASSERT_TRUE(runtime.setup_and_start());
  EXPECT_FALSE(user_stopped());
  EXPECT_EQ(count_of(env_.log(), "[machine] explicit start: clearing the user-stopped latch"), 1u);
}

TEST_F(MachineRuntime, FailedTerminateKeepsTheLatch) {
  env_.respond("echo 'tessaren-workspace: cannot stop' >&2; exit 1");
  auto stopped = runtime().stop();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("cannot stop"), std::string::npos) << stopped.error();
  // The latch stays set though the terminate failed: the user asked for a stop, and probes must
  // not bring the machine back because the helper refused.
  EXPECT_TRUE(user_stopped());
}

TEST_F(MachineRuntime, HostRuntimePreparesTheHostBeforeBringingTheMachineUp) {
  record_services();
  env_.machine_manager(true, "Velk-Workspace", "running");
  // The fake helper gives no version: the host needs preparation, and there is no pkexec.
  HostPrepOptions no_pkexec;
  no_pkexec.privilege_runner = "td-no-such-pkexec";
  // Treats the process as unprivileged even when the tests run as root; otherwise the missing
  // pkexec might not matter.
  no_pkexec.as_root = false;
  NspawnHostRuntime host(runtime(), no_pkexec);
  auto started = host.start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Tessaren needs root once to set up its workspace container, and pkexec is not "
                                          "installed."));
  EXPECT_FALSE(host.setup_and_start());
  EXPECT_TRUE(calls().empty());
  // One banner for each of the two attempts, start() and setup_and_start(): a failed preparation
  // is tried again on the next call.
  EXPECT_EQ(count_of(env_.log(), "[nspawn] === This computer: systemd-nspawn runs the workspace ==="), 2u);

  // Status, statistics and stop never prepare the host.
  ASSERT_TRUE(host.get_status());
  // The two attempts account for these four lines, two of them the banners counted above; the
  // status call must add none.
  EXPECT_EQ(count_of(env_.log(), "[nspawn] "), 4u);

  // A current helper: the ready lines once, then the machine runtime's set-up.
  if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "sudo -n runs the fake helper only for root";
  // Answers the version question with 22, so the host counts as prepared and the calls get through
  // to the machine runtime.
  record_services(false, "[ \"$1\" = --helper-version ] && echo 22\n");
  for (int i = 0; i < 2; ++i) {
    auto up = host.setup_and_start();
    ASSERT_TRUE(up) << up.error();
  }
  // Set-up repeats its service steps on each run, while the ready line below appears once for
  // both.
  EXPECT_EQ(calls(), (std::vector<std::string>{"alias", "lean", "start_code_server", "persist <none>", "alias", "lean",
                                               "start_code_server", "persist <none>"}));
  EXPECT_EQ(count_of(env_.log(), "[nspawn]   ✓ workspace helper 22 ready (sudo -n " + env_.helper_path().string() + ")"), 1u);
}

// Against the real root helper this build carries. The machine name is shared by the whole host,
// so these run only from the ctest entry that holds the workspace machine lock.
class RealHelper : public ::testing::Test {
 protected:
  // The skip comes first, so an ordinary run neither waits for the lock nor touches the real
  // machine. The lock is taken before the state is reset and before the test body calls the
  // helper.
  void SetUp() override {
    if (!std::getenv("TD_REAL_HELPER_TESTS")) GTEST_SKIP() << "run through the workspace_runtime_real_helper test";
    if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "sudo -n runs the helper only for root here";
    lock_.emplace();
    reset_all();
  }
  void TearDown() override { reset_all(); }
  testing::WorkspaceEnv env_;
  // Declared after env_, so it is set once env_ is in place and undone before env_ goes. The
  // helper path in force during the test is therefore the built one.
  ScopedEnv helper_{"TESSAREN_WSL_HELPER", TD_BINARY_DIR "/src/helper/tessaren-workspace"};
  // Optional because a skipped test must not take it. Once taken, it is held through TearDown()
  // and released when the fixture is destroyed.
  std::optional<td::test::MachineLock> lock_;
};

TEST_F(RealHelper, StatusStartAndStop) {
  auto runtime = NspawnHostRuntime(WslDistroRuntime(testing::skipping_waits(), own_runner(), quick(), code_server_down()));
  auto status = runtime.get_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->runtime_available) << status->error.value_or("");
  EXPECT_EQ(status->error, std::nullopt);
  auto json = to_json(*status);
  std::vector<std::string> keys;
  // Reads the keys in the order the object gives them. The expected list is not alphabetical, so
  // this also pins the order in which to_json writes the fields.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime_available", "workspace_installed", "container_exists",
                                            "container_running", "container_id", "error"}));

  // Expected to succeed whether or not this host has the machine registered.
  ASSERT_TRUE(runtime.stop());
  EXPECT_EQ(count_of(env_.log(), "[machine] workspace machine stopped (Velk-Workspace)"), 1u);
  // Goes straight to the wrapped runtime, past the host preparation. The outcome depends on the
  // host, so the status read before the stop decides which of the two results is right.
  auto started = runtime.inner().start();
  if (status->container_exists) {
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->container_id, "Velk-Workspace");
  } else {
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Distro 'Velk-Workspace' is not registered, run setup_and_start first");
  }
}

}  // namespace
}  // namespace td::workspace
