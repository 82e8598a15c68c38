// The set-up cascade with scripted step bodies: the order of a run and what it records, retries
// and their waits, halts with their screens and banners, resume, the fresh-run decisions, the
// single run at a time, the halt before any step, a dropped run, and the page command.

#include <cctype>
#include <future>

#include <gtest/gtest.h>

#include "base/editor_coordination.h"
#include "base/tasks.h"
#include "setup/setup.h"
#include "core/workspace/exec/command_forms.h"
#include "cascade_fixture.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using testing::CascadeTest;
using testing::Try;

const std::vector<std::string> kSteps = {"ensure-workspace",       "wait-codeserver", "os-baseline",
                                         "ensure-velk-bridge-cli", "test-relay",      "activate-editor",
                                         "verify-setup",           "open-welcome"};

std::vector<std::string> up_to(const std::string& last) {
  std::vector<std::string> out;
  for (const auto& id : kSteps) {
    if (id == last) break;
    out.push_back(id);
  }
  return out;
}

// The "DONE '<id>' in <s.d>s (<outcome>)" line of a step, its seconds with one decimal.
bool done_line(const std::string& log, const std::string& id, const std::string& outcome) {
  const std::string head = "[run_all] DONE '" + id + "' in ";
  const size_t at = log.find(head);
  if (at == std::string::npos) return false;
  const std::string rest = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
  const size_t dot = rest.find('.');
  return dot != std::string::npos && dot > 0 && rest.substr(dot + 2) == "s (" + outcome + ")" &&
         rest.find_first_not_of("0123456789") == dot && std::isdigit(static_cast<unsigned char>(rest[dot + 1]));
}

std::vector<std::string> keys(const nlohmann::json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST_F(CascadeTest, AFirstRunRunsEveryStepInOrderAndRecordsTheRun) {
  const nlohmann::json result = run();

  EXPECT_EQ(keys(result), (std::vector<std::string>{"completed", "failed", "failures", "ok", "timings", "total", "total_ms"}));
  EXPECT_EQ(result["completed"], 8);
  EXPECT_EQ(result["failed"], 0);
  EXPECT_EQ(result["failures"], nlohmann::json::array());
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["total"], 8);
  ASSERT_EQ(result["timings"].size(), 8u);
  for (size_t i = 0; i < kSteps.size(); ++i) {
    EXPECT_EQ(result["timings"][i]["id"], kSteps[i]);
    EXPECT_EQ(result["timings"][i]["ok"], true);
  }

  // The start-up lines went to ensure-workspace's live log; the machine check left it pending
  // until the step ran.
  const auto startup = progress_messages("ensure-workspace");
  ASSERT_GE(startup.size(), 5u);
  EXPECT_EQ(startup[0], "Starting setup: we'll run all the setup steps for you automatically. Sit tight, we've got you.");
  EXPECT_EQ(startup[1], "First we check this computer so we can build your workspace:");
  EXPECT_EQ(startup[2], "  $ " + workspace::shown_wsl_cmd("-l -q") + "   (is the Velk-Workspace machine image present?)");
  EXPECT_EQ(startup[3], "  ✓ check done, the Velk-Workspace machine is imported");
  EXPECT_EQ(startup[4], "  ✓ found your existing Velk-Workspace machine.");
  EXPECT_TRUE(logged("[run_all] resume: keep done steps, run from first non-done (distro_real=true)"));
  EXPECT_TRUE(logged("[run_all] start: force=false steps=8 state_entries=1"));
  EXPECT_TRUE(logged("[run_all] RUN 'ensure-workspace' (status was Pending)"));
  EXPECT_TRUE(done_line(log_text(), "open-welcome", "ok")) << log_text();

  // Sign-in and install approval are asked once, just before the first step past the workspace's
  // own; the approval ends with the run.
  const std::vector<std::string> want_trace = {
      "run ensure-workspace", "run wait-codeserver", "run os-baseline",
      R"(verb request_install_approval {"maxMinutes":45,"reason":"Velk Tessaren setup: unattended control while the workspace is set up"})",
      "run ensure-velk-bridge-cli", "run test-relay", "run activate-editor", "run verify-setup", "run open-welcome",
      "verb end_install_approval {}"};
  EXPECT_EQ(trace(), want_trace);
  EXPECT_EQ(emitted("velk-signin-early").size(), 1u);
  EXPECT_TRUE(logged("[run_all] workspace built, not signed in yet: opening the Velk sign-in"));
  EXPECT_TRUE(logged("[run_all] install-approval not available (not available in this build), continuing with per-verb prompts"));
  EXPECT_TRUE(logged("[run_all] could not close the install-approval window (not available in this build); it expires on its own cap"));
  EXPECT_EQ(prefetches, 0);

  // The records of the run.
  EXPECT_EQ(read("workspace-progress.txt"), "8/8 open-welcome DONE");
  EXPECT_EQ(progress_seen("verify-setup"), std::vector<std::string>{"7/8 verify-setup RUNNING"});
  const auto timing = read_json("setup-timing-workspace.json");
  EXPECT_EQ(keys(timing), (std::vector<std::string>{"finished_at", "force", "slowest", "steps", "total_ms"}));
  EXPECT_EQ(timing["steps"], result["timings"]);
  EXPECT_EQ(timing["slowest"].size(), 6u);
  EXPECT_EQ(timing["total_ms"], result["total_ms"]);
  EXPECT_EQ(read("setup-state.txt"), "complete");
  for (const auto& id : kSteps) EXPECT_EQ(stored()[id]["status"], "done") << id;
  EXPECT_EQ(stored()["open-welcome"]["output"], "Running open-welcome\n  ✓ open-welcome done");

  std::vector<std::string> want_telemetry;
  for (const auto& id : kSteps) {
    want_telemetry.push_back("start " + id);
    want_telemetry.push_back("end " + id + " ok");
  }
  want_telemetry.push_back("complete none no");
  EXPECT_EQ(telemetry_events(), want_telemetry);
  EXPECT_FALSE(base::cascade_active());
  EXPECT_FALSE(cascade_running());
  // The overlay is off: only its closing event, which every run sends.
  ASSERT_EQ(emitted("setup-glass").size(), 1u);
  EXPECT_EQ(emitted("setup-glass")[0].payload, nlohmann::json({{"active", false}}));
  EXPECT_TRUE(banners().empty());
}

TEST_F(CascadeTest, ARetriedStepWaitsLongerAfterEachTryAndTheProgressFileFollows) {
  store_all(up_to("test-relay"), "done");
  script("test-relay", [](int attempt) {
    if (attempt < 3) return Try{{"Registering the relay", "  ✗ relay down (try " + std::to_string(attempt) + ")"}, false};
    return Try{{"Registering the relay", "  ✓ registered"}, true};
  });
  const nlohmann::json result = run();

  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(tries("test-relay"), 3);
  EXPECT_EQ(progress_seen("test-relay"),
            (std::vector<std::string>{"5/8 test-relay RUNNING", "5/8 test-relay RETRY 1/3: relay down (try 1)",
                                      "5/8 test-relay RETRY 2/3: relay down (try 2)"}));
  EXPECT_TRUE(logged("[run_all] step 'test-relay' attempt 1/3 failed — retrying: relay down (try 1)"));
  EXPECT_TRUE(logged("[run_all] step 'test-relay' attempt 2/3 failed — retrying: relay down (try 2)"));
  // Both waits (1 and 2 units of 20 ms) are in the step's time.
  EXPECT_EQ(result["timings"][0]["id"], "test-relay");
  EXPECT_GE(result["timings"][0]["ms"].get<std::uint64_t>(), 60u);
  EXPECT_EQ(stored()["test-relay"]["output"], "Registering the relay\n  ✓ registered");
}

TEST_F(CascadeTest, AStepThatAlwaysFailsHaltsTheRunWithItsScreen) {
  store_all(up_to("activate-editor"), "done");
  store_all({"verify-setup", "open-welcome"}, "done");
  always_fail("activate-editor", {"Activating the editor", "  ✗ the editor's API did not answer"});
  const nlohmann::json result = run();

  const std::string failure = "Activating the editor\n  ✗ the editor's API did not answer";
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["completed"], 5);
  EXPECT_EQ(result["failed"], 1);
  EXPECT_EQ(result["failures"], nlohmann::json::array({{{"error", failure}, {"step", "activate-editor"}}}));
  EXPECT_EQ(tries("activate-editor"), 3);
  EXPECT_EQ(tries("verify-setup"), 0);

  // The progress file passed through every try, and keeps the halt.
  EXPECT_EQ(progress_seen("activate-editor"),
            (std::vector<std::string>{"6/8 activate-editor RUNNING",
                                      "6/8 activate-editor RETRY 1/3: the editor's API did not answer",
                                      "6/8 activate-editor RETRY 2/3: the editor's API did not answer"}));
  EXPECT_EQ(read("workspace-progress.txt"), "6/8 activate-editor FAILED (after 3 attempts): Activating the editor");
  const auto timing = read_json("setup-timing-workspace.json");
  EXPECT_EQ(keys(timing), (std::vector<std::string>{"finished_at", "force", "slowest", "steps", "total_ms"}));
  EXPECT_EQ(timing["steps"], nlohmann::json::parse(R"([{"id":"activate-editor","ms":)" +
                                                   std::to_string(result["timings"][0]["ms"].get<std::uint64_t>()) +
                                                   R"(,"ok":false}])"));
  EXPECT_EQ(read("setup-state.txt"), "in-progress");

  // The store: earlier steps done, this one failed with its text, later ones reset.
  const auto store = stored();
  EXPECT_EQ(store["test-relay"]["status"], "done");
  EXPECT_EQ(store["activate-editor"]["status"], "failed");
  EXPECT_EQ(store["activate-editor"]["output"], failure);
  EXPECT_FALSE(store.contains("verify-setup"));
  EXPECT_FALSE(store.contains("open-welcome"));

  // Ownership of the editor frames the step loop.
  const size_t owns = log_at("[cascade] setup OWNS the editor (opportunistic healers stand down)");
  const size_t first_skip = log_at("[run_all] SKIP 'ensure-workspace' (already done)");
  const size_t halt = log_at("[run_all] HALT: step 'activate-editor' failed after 3 attempts; not advancing to later steps");
  const size_t timing_line = log_at("[run_all] TIMING total ");
  const size_t released = log_at("[cascade] setup released the editor (opportunistic healers re-armed)");
  ASSERT_NE(owns, std::string::npos);
  ASSERT_NE(released, std::string::npos);
  EXPECT_LT(owns, first_skip);
  EXPECT_LT(first_skip, halt);
  EXPECT_LT(halt, timing_line);
  EXPECT_LT(timing_line, released);
  EXPECT_TRUE(done_line(log_text(), "activate-editor", "failed")) << log_text();

  // The halt screen: the set-up page's banner, remembered for a page that opens later, and the
  // main page's banner.
  ASSERT_EQ(banners().size(), 2u);
  EXPECT_EQ(banners()[0], nlohmann::json({{"level", "error"},
                                          {"message", halt_explainer("activate-editor", failure, std::nullopt,
                                                                     parts_.image).body}}));
  const nlohmann::json banner = banners()[1];
  EXPECT_EQ(banner["title"], "Setup didn't finish");
  EXPECT_EQ(banner["step"], "activate-editor");
  EXPECT_EQ(banner["report"], true);
  EXPECT_EQ(keys(banner), (std::vector<std::string>{"actions", "level", "message", "report", "retry_label", "step", "title"}));
  EXPECT_EQ(get_halt_banner(), banner);
  const auto scripts = page_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].starts_with("td ")) << scripts[0];
  EXPECT_NE(scripts[0].find(R"("variant":"error")"), std::string::npos);

  const auto events = telemetry_events();
  EXPECT_EQ(events.back(), "screen setup_failed activate-editor");
  EXPECT_EQ(events[events.size() - 2], "end activate-editor fail: " + failure);
  EXPECT_FALSE(base::cascade_active());
}

TEST_F(CascadeTest, OneTryForTheWorkspaceStepAndForAHeldPort) {
  struct Case {
    std::string step;
    std::vector<std::string> lines;
    StepFailure::Code failure = StepFailure::Code::failed;
  };
  const Case cases[] = {
      {"ensure-workspace", {"Building the workspace", "  ✗ boot broke"}},
      {"wait-codeserver", {"Waiting for code-server", "  ✗ port-held-windows: Port 7380 is held by nginx."},
       StepFailure::Code::held_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    clear_log();
    std::filesystem::remove(config() / "setup-steps-workspace.json");
    store_all(up_to(c.step), "done");
    store_all({c.step}, "failed");
    always_fail(c.step, c.lines, c.failure);
    const int before = tries(c.step);
    const nlohmann::json result = run();
    EXPECT_EQ(tries(c.step) - before, 1);
    EXPECT_EQ(result["failed"], 1);
    EXPECT_TRUE(read("workspace-progress.txt").find(c.step + " FAILED (after 1 attempts): " + c.lines[0]) !=
                std::string::npos)
        << read("workspace-progress.txt");
    EXPECT_TRUE(logged("[run_all] HALT: step '" + c.step + "' failed after 1 attempts"));
    EXPECT_FALSE(logged("retrying"));
  }
}

TEST_F(CascadeTest, AStepAnotherRunIsExecutingIsSkippedAndNotCounted) {
  store_all(up_to("os-baseline"), "done");
  store_all({"os-baseline"}, "running");
  store_all({"ensure-velk-bridge-cli", "test-relay", "activate-editor", "verify-setup", "open-welcome"}, "done");

  base::set_current_setup_step("os-baseline");
  nlohmann::json result = run();
  EXPECT_TRUE(logged("[run_all] SKIP 'os-baseline' (executing RIGHT NOW — not relaunching over live work)"));
  EXPECT_EQ(tries("os-baseline"), 0);
  EXPECT_EQ(result["completed"], 7);
  EXPECT_EQ(result["ok"], true);
  EXPECT_FALSE(exists("workspace-progress.txt"));

  // The same stored state without a run executing it: the cascade runs the step.
  base::set_current_setup_step("");
  result = run();
  EXPECT_TRUE(logged("[run_all] RUN 'os-baseline' (status was Running)"));
  EXPECT_EQ(tries("os-baseline"), 1);
  EXPECT_EQ(result["completed"], 8);
}

TEST_F(CascadeTest, TheNextRunResumesAtTheHaltedStep) {
  store_all(up_to("test-relay"), "done");
  always_fail("test-relay", {"Registering the relay", "  ✗ relay down"});
  EXPECT_EQ(run()["ok"], false);
  EXPECT_EQ(stored()["test-relay"]["status"], "failed");

  script("test-relay", [](int) { return Try{{"Registering the relay", "  ✓ registered"}, true}; });
  clear_log();
  const nlohmann::json result = run();
  EXPECT_EQ(result["ok"], true);
  for (const auto& id : up_to("test-relay")) EXPECT_TRUE(logged("[run_all] SKIP '" + id + "' (already done)")) << id;
  EXPECT_TRUE(logged("[run_all] RUN 'test-relay' (status was Failed)"));
  // The halt banner of the run before is gone once the new run began its steps.
  EXPECT_EQ(get_halt_banner(), std::nullopt);
  EXPECT_EQ(tries("ensure-workspace"), 0);
  EXPECT_EQ(tries("open-welcome"), 1);
}

TEST_F(CascadeTest, ARunWithEveryStepDoneRunsNothingAndStillEnds) {
  write_json("setup-steps-workspace.json", all_done());
  const nlohmann::json result = run();

  EXPECT_EQ(result["completed"], 8);
  EXPECT_EQ(result["timings"], nlohmann::json::array());
  EXPECT_TRUE(trace() == std::vector<std::string>{"verb end_install_approval {}"});
  EXPECT_FALSE(exists("workspace-progress.txt"));
  const auto timing = read_json("setup-timing-workspace.json");
  EXPECT_EQ(timing["steps"], nlohmann::json::array());
  EXPECT_EQ(timing["slowest"], nlohmann::json::array());
  const std::string log = log_text();
  const size_t at = log.find("[run_all] TIMING total ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(log.substr(at, log.find('\n', at) - at).ends_with(" over 0 steps; slowest: ")) << log.substr(at, 80);
  EXPECT_TRUE(logged("[run_all] resume: distro up AND code-server reachable — keeping ensure-workspace done"));
  EXPECT_EQ(telemetry_events(), std::vector<std::string>{"complete none no"});
  EXPECT_TRUE(emitted("velk-signin-early").empty());
}

TEST_F(CascadeTest, FreshRunOrResumeFollowsTheMachineAndTheEditor) {
  struct Case {
    std::string name;
    bool force;
    bool machine;
    bool reachable;
    std::string line;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"forced", true, true, true,
       "[run_all] cleared state: fresh run (force=true, distro_real=true, state_claimed_ready=false)", kSteps},
      {"machine gone", false, false, true,
       "[run_all] cleared state: fresh run (force=false, distro_real=false, state_claimed_ready=true)", kSteps},
      {"editor dead", false, true, false,
       "[run_all] resume: distro up but code-server NOT reachable on host, demoted ensure-workspace + wait-codeserver "
       "to re-run (editor was dead)",
       {"ensure-workspace", "wait-codeserver"}},
      {"all well", false, true, true,
       "[run_all] resume: distro up AND code-server reachable — keeping ensure-workspace done", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    write_json("setup-steps-workspace.json", all_done());
    machine = c.machine;
    reachable = c.reachable;
    const auto before = trace().size();
    const nlohmann::json result = run(c.force);
    EXPECT_TRUE(logged(c.line)) << log_text();
    std::vector<std::string> ran;
    const auto after = trace();
    for (size_t i = before; i < after.size(); ++i) {
      if (after[i].starts_with("run ")) ran.push_back(after[i].substr(4));
    }
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(result["completed"], 8);
    EXPECT_EQ(logged("[run_all] resume: keep done steps"), !c.name.starts_with("forced") && c.name != "machine gone");
  }
  // The fresh run without a machine started the image download first.
  EXPECT_EQ(prefetches, 1);
}

TEST_F(CascadeTest, ASignInBannerStaysAndAnOnlyActionScreenShowsNoMainPageBanner) {
  // The Claude sign-in banner is up when the step gives up.
  store_all(up_to("test-relay"), "done");
  script("test-relay", [](int) {
    claude_drama_active().store(true);
    return Try{{"Registering the relay", "  ✗ waiting for Claude"}, false};
  });
  run();
  EXPECT_TRUE(logged("[run_all] step 'test-relay' failed but a bespoke Claude drama is active, keeping it, NOT "
                     "showing the generic banner"));
  EXPECT_TRUE(banners().empty());
  EXPECT_TRUE(page_scripts().empty());
  EXPECT_EQ(get_halt_banner(), std::nullopt);

  // A screen whose action stands alone: the banner without the main page's.
  claude_drama_active().store(false);
  std::filesystem::remove(config() / "setup-steps-workspace.json");
  always_fail("ensure-workspace", {"Building the workspace", "  ✗ the machine never became exec-ready"});
  run();
  ASSERT_EQ(banners().size(), 1u);
  EXPECT_EQ(banners()[0]["title"], "WSL needs a restart");
  EXPECT_EQ(banners()[0]["actions"][0]["only"], true);
  EXPECT_TRUE(page_scripts().empty());
  EXPECT_EQ(get_halt_banner(), banners()[0]);
}

TEST_F(CascadeTest, TheApprovalAnswerIsLoggedShortAndEarlyStepsAskForNothing) {
  bridge = [](const std::string& verb) -> std::expected<nlohmann::json, std::string> {
    if (verb == "end_install_approval") return nlohmann::json{{"ok", true}};
    return nlohmann::json{{"granted", true}, {"note", std::string(300, 'n')}};
  };
  write("tessaren-session.txt", "token");
  store_all(up_to("test-relay"), "done");
  run();
  const std::string answer = nlohmann::json{{"granted", true}, {"note", std::string(300, 'n')}}.dump();
  EXPECT_TRUE(logged("[run_all] install-approval consent surfaced in vb: " + answer.substr(0, 160) + "\n"));
  EXPECT_TRUE(logged("[run_all] install-approval window closed, normal prompting restored"));
  // Signed in already: no sign-in request.
  EXPECT_TRUE(emitted("velk-signin-early").empty());

  // Only the workspace's own steps left to run: neither request is made.
  write_json("setup-steps-workspace.json", all_done());
  store_all({"os-baseline"}, "pending");
  std::filesystem::remove(config() / "tessaren-session.txt");
  const auto before = trace().size();
  run();
  const auto after = trace();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()),
            (std::vector<std::string>{"run os-baseline", "verb end_install_approval {}"}));
  EXPECT_TRUE(emitted("velk-signin-early").empty());
}

TEST_F(CascadeTest, ASecondRunWhileOneRunsIsTurnedAwayAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  script("os-baseline", [&, released](int) {
    started = true;
    released.wait();
    return Try{{"Checking the OS baseline", "  ✓ done"}, true};
  });
  auto first = boost::asio::co_spawn(base::task_executor(), run_all_wsl(app_, false, pacing()), boost::asio::use_future);
  for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started);
  EXPECT_TRUE(cascade_running());
  EXPECT_TRUE(base::cascade_active());

  const auto asked = std::chrono::steady_clock::now();
  const nlohmann::json second = run();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(second.dump(), R"({"ok":false,"reason":"already_running","skipped":true})");
  EXPECT_TRUE(logged("[run_all] already running — ignoring duplicate invocation"));

  release.set_value();
  EXPECT_EQ(first.get()["ok"], true);
  EXPECT_FALSE(cascade_running());
  EXPECT_EQ(tries("os-baseline"), 1);
}

TEST_F(CascadeTest, TooLittleDiskWithoutAMachineHaltsBeforeAnyStep) {
  machine = false;
  const std::string shortage =
      "disk-almost-full: The disk holding /var/lib/machines has 1.2 GB free. Tessaren's workspace needs about 8 GB "
      "there: the workspace download, the workspace itself and room for it to grow. Free up at least 6.8 GB (emptying "
      "the Trash or clearing out your Downloads folder often does it), then press Check again. Setup waits and "
      "downloads nothing until there is room.";
  disk = std::unexpected(shortage);
  store_all({"wait-codeserver"}, "done");
  const nlohmann::json result = run();

  EXPECT_EQ(result.dump(), nlohmann::json({{"complete", 0},
                                           {"fail", 1},
                                           {"failures", {{{"error", shortage}, {"step", "ensure-workspace"}}}},
                                           {"halted_before_steps", true},
                                           {"ok", false},
                                           {"total", 8}})
                               .dump());
  EXPECT_TRUE(logged("[run_all_wsl] HALT before any step: " + shortage + "\n"));
  ASSERT_EQ(banners().size(), 2u);
  const nlohmann::json banner = banners()[1];
  EXPECT_EQ(banner["title"], "Your drive is almost full");
  EXPECT_EQ(banner["retry_label"], "Check again");
  EXPECT_EQ(banner["step"], "ensure-workspace");
  EXPECT_EQ(banner["message"], shortage.substr(18));
  EXPECT_EQ(banner["report"], false);
  EXPECT_EQ(get_halt_banner(), banner);
  ASSERT_EQ(page_scripts().size(), 1u);
  EXPECT_NE(page_scripts()[0].find(R"("variant":"error")"), std::string::npos);

  // Nothing but the charged step was touched; no step ran, nothing was owned or shown.
  EXPECT_EQ(stored()["ensure-workspace"]["status"], "failed");
  EXPECT_EQ(stored()["wait-codeserver"]["status"], "done");
  EXPECT_FALSE(exists("workspace-progress.txt"));
  EXPECT_FALSE(exists("setup-timing-workspace.json"));
  EXPECT_TRUE(trace().empty());
  EXPECT_FALSE(logged("[cascade] setup OWNS"));
  EXPECT_TRUE(emitted("setup-glass").empty());
  EXPECT_EQ(prefetches, 0);
  EXPECT_EQ(telemetry_events(), (std::vector<std::string>{"start ensure-workspace", "end ensure-workspace fail: " + shortage,
                                                          "screen disk_full ensure-workspace"}));
  EXPECT_FALSE(cascade_running());
}

TEST_F(CascadeTest, ADroppedRunLetsGoOfEverythingAndTheNextRunRerunsItsStep) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  script("os-baseline", [&, released](int attempt) {
    if (attempt > 1) return Try{{"Checking the OS baseline", "  ✓ done"}, true};
    started = true;
    released.wait();
    ended = true;
    return Try{{"Checking the OS baseline", "  ✓ done late"}, true};
  });
  store_all(up_to("os-baseline"), "done");
  auto dropped = boost::asio::co_spawn(base::task_executor(), base::within(300ms, run_all_wsl(app_, false, pacing())),
                                       boost::asio::use_future);
  EXPECT_EQ(dropped.get(), std::nullopt);
  EXPECT_TRUE(started);
  EXPECT_FALSE(cascade_running());
  EXPECT_FALSE(base::cascade_active());
  EXPECT_TRUE(logged("[cascade] setup released the editor (opportunistic healers re-armed)"));
  ASSERT_FALSE(emitted("setup-glass").empty());
  EXPECT_EQ(emitted("setup-glass").back().payload, nlohmann::json({{"active", false}}));
  EXPECT_EQ(read("workspace-progress.txt"), "3/8 os-baseline RUNNING");
  EXPECT_FALSE(exists("setup-timing-workspace.json"));
  release.set_value();
  for (int i = 0; i < 2000 && !ended; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);

  clear_log();
  EXPECT_EQ(run()["ok"], true);
  EXPECT_TRUE(logged("[run_all] SKIP 'wait-codeserver' (already done)"));
  EXPECT_TRUE(logged("[run_all] RUN 'os-baseline'"));
}

TEST_F(CascadeTest, ABodyThatThrowsFailsItsTry) {
  store_all(up_to("os-baseline"), "done");
  script("os-baseline", [](int) -> Try { throw std::runtime_error("kaput"); });
  const nlohmann::json result = run();
  EXPECT_EQ(result["failures"][0]["error"], "os-baseline: kaput");
  EXPECT_EQ(tries("os-baseline"), 3);
  EXPECT_TRUE(logged("[PANIC] thread='setup-step os-baseline'")) << log_text();
}

TEST_F(CascadeTest, ThePageCommandRunsTheCascade) {
  write_json("setup-steps-workspace.json", all_done());
  const auto answer_command = [this](std::string name, nlohmann::json args, shell::AppHandle app) {
    return boost::asio::co_spawn(base::task_executor(),
                                 run_command(CommandReach{.pacing = pacing()}, std::move(name), std::move(args),
                                             std::move(app)),
                                 boost::asio::use_future)
        .get();
  };
  const auto answer = answer_command("run_all_setup_steps", nlohmann::json::object(), app_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["completed"], 8);
  EXPECT_EQ(answer->begin().key(), "completed");
  EXPECT_TRUE(logged("[run_all] start: force=false steps=8"));

  const auto forced = answer_command("run_all_setup_steps", {{"force", true}}, app_);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(logged("[run_all] start: force=true steps=8"));
  EXPECT_EQ(tries("ensure-workspace"), 1);
}

}  // namespace
}  // namespace td::setup
