// The set-up page's commands that run steps and answer its cards, called as the command table
// calls them, with scripted step bodies and stand-ins for the machine work.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/appdata_fixture.h"
#include "base/dirs.h"
#include "base/editor_coordination.h"
#include "cascade_fixture.h"
#include "cloud/wslconfig_ledger.h"
#include "setup/cascade/cascade.h"
#include "setup/cascade/halt_screens.h"
#include "setup/page_commands.h"
#include "setup/setup.h"
#include "core/setup/store/legacy_store.h"
#include "core/setup/store/rfc3339_time.h"
#include "workspace/image/workspace_import.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/network/networking_mode.h"

namespace td::setup {
namespace {

namespace fs = std::filesystem;

class PageCommands : public testing::CascadeTest {
 protected:
  PageCommands() {
    base::set_cascade_active(false);
    // The halt screens' buttons pressed, as the commands tell them.
    events_.error_screen = [this](const std::string& screen, const std::string& step,
                                    const std::optional<std::string>& button) {
      std::lock_guard lock(buttons_mutex_);
      buttons_.push_back(screen + " " + step + " " + button.value_or("-"));
    };
    // The machine work the commands are handed, recorded.
    parts_.network.restart_user_approved = [this] { ++restarts; };
    parts_.environment.refresh = [this](const base::PortConfig&) -> std::expected<std::uint32_t, std::string> {
      ++refreshes;
      return 4u;
    };
    parts_.removal.unregister = [this] {
      ++removals;
      return removal;
    };
  }
  ~PageCommands() override { base::set_cascade_active(false); }

  // As the command table asks a task command: awaited.
  Answer call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    // The cascade's pacing with this fixture's bodies, and a short settle after the approved stop.
    CommandReach reach{.pacing = pacing(), .restart_settle = std::chrono::milliseconds(1)};
    return boost::asio::co_spawn(base::task_executor(),
                                 run_command(std::move(reach), std::string(name), std::move(args), app_),
                                 boost::asio::use_future)
        .get();
  }
  std::vector<std::string> buttons() {
    std::lock_guard lock(buttons_mutex_);
    return buttons_;
  }

  std::atomic<int> restarts{0};
  std::atomic<int> refreshes{0};
  std::atomic<int> removals{0};
  std::expected<std::string, std::string> removal = std::string("'Velk-Workspace' not registered (nothing to do)");
  std::mutex buttons_mutex_;
  std::vector<std::string> buttons_;
  td::test::ScopedEnv local_{"LOCALAPPDATA", (root_ / "local").string()};
  td::test::ScopedEnv profile_{"USERPROFILE", std::nullopt};
};

TEST_F(PageCommands, RetryWhereSetupStoppedResumesTheCascadeAnyOtherStepRunsAlone) {
  // No legacy store: the first listed step is where set-up stopped.
  auto resumed = call("run_setup_step", {{"stepId", "ensure-workspace"}, {"manual", true}});
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ((*resumed)["ok"], true);
  EXPECT_TRUE(resumed->contains("completed")) << resumed->dump();
  EXPECT_EQ(tries("verify-setup"), 1);
  EXPECT_TRUE(logged("[install] Retry on 'ensure-workspace', the step setup stopped at: resuming setup from there"));

  auto single = call("run_setup_step", {{"stepId", "os-baseline"}});
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(single->dump(),
            nlohmann::ordered_json({{"ok", true}, {"step_id", "os-baseline"}, {"output", (*single)["output"]}}).dump());
  EXPECT_NE((*single)["output"].get<std::string>().find("os-baseline done"), std::string::npos);
  EXPECT_EQ(tries("os-baseline"), 2);
  EXPECT_EQ(tries("verify-setup"), 1);
  EXPECT_EQ(stored()["os-baseline"]["status"], "done");

  // While the cascade owns the editor even the first step runs alone.
  base::set_cascade_active(true);
  ASSERT_TRUE(call("run_setup_step", {{"stepId", "ensure-workspace"}}));
  EXPECT_EQ(tries("ensure-workspace"), 2);
  EXPECT_EQ(tries("wait-codeserver"), 1);
}

TEST_F(PageCommands, AFailingStepIsRecordedAndAnsweredWithItsText) {
  always_fail("test-relay", {"relay refused"});
  auto answer = call("run_setup_step", {{"stepId", "test-relay"}});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("relay refused"), std::string::npos);
  EXPECT_EQ(stored()["test-relay"]["status"], "failed");
  EXPECT_EQ(stored()["test-relay"]["output"], answer.error());
}

TEST_F(PageCommands, ASecondCascadeIsSkippedWhileOneHoldsTheRunLock) {
  auto hold = try_hold_run_lock();
  ASSERT_TRUE(hold);
  const auto skipped = nlohmann::json::parse(R"({"ok": false, "reason": "already_running", "skipped": true})");
  auto resumed = call("run_setup_step", {{"stepId", "ensure-workspace"}});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(nlohmann::json(*resumed), skipped);
  auto all = call("run_all_setup_steps", {{"force", nullptr}});
  ASSERT_TRUE(all);
  EXPECT_EQ(nlohmann::json(*all), skipped);
  EXPECT_EQ(tries("ensure-workspace"), 0);
}

TEST_F(PageCommands, HaltButtonsThatStopOrRemoveTheMachineWaitForNoCascade) {
  {
    auto hold = try_hold_run_lock();
    ASSERT_TRUE(hold);
    for (const char* name : {"wsl_restart_for_setup", "workspace_clear_half_built"}) {
      auto answer = call(name);
      ASSERT_FALSE(answer) << name;
      EXPECT_EQ(answer.error(), "locked: setup steps are running");
    }
    EXPECT_EQ(restarts.load() + removals.load(), 0);
  }
  store_all({"ensure-workspace", "wait-codeserver", "os-baseline"}, "done");
  ASSERT_TRUE(call("wsl_restart_for_setup"));
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()["ensure-workspace"]["status"], "done");
  // The hold went with the command.
  EXPECT_FALSE(cascade_running());
}

TEST_F(PageCommands, RebuildingAHalfBuiltWorkspace) {
  const std::string refusal = "This workspace finished setting up once, so Tessaren will not remove it.";
  store_all({"ensure-workspace", "verify-setup"}, "done");
  EXPECT_EQ(call("workspace_clear_half_built").error(), refusal);
  write_json("setup-steps-workspace.json", nlohmann::json::object());
  // A store that lost its entries does not outweigh the record of a finished set-up.
  write("setup-ever-completed.json", R"({"completed_at_ms":1,"notified_ids":[]})");
  EXPECT_EQ(call("workspace_clear_half_built").error(), refusal);
  EXPECT_EQ(removals.load(), 0);
  std::filesystem::remove(config() / "setup-ever-completed.json");

  store_all({"ensure-workspace", "wait-codeserver"}, "done");
  removal = std::unexpected(std::string("the helper did not answer"));
  EXPECT_EQ(call("workspace_clear_half_built").error(), "the helper did not answer");
  EXPECT_EQ(stored().size(), 2u);

  removal = std::string("'Velk-Workspace' not registered (nothing to do)");
  auto cleared = call("workspace_clear_half_built");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->is_null());
  EXPECT_EQ(removals.load(), 2);
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_TRUE(logged("[setup] rebuild workspace (never finished building): 'Velk-Workspace' not registered (nothing to do)"));
}

TEST_F(PageCommands, SnoozingABlockedStep) {
  write_json("setup-steps.json",
             {{"a-blocked", {{"status", "blocked"}, {"output", ""}}},
              {"b-blocked", {{"status", "blocked"}, {"output", ""}, {"blocked_metadata", {{"reason", "kept"}}}}},
              {"c-blocked", {{"status", "blocked"}, {"output", ""}, {"blocked_metadata", "odd"}}},
              {"d-failed", {{"status", "failed"}, {"output", "x"}}}});
  EXPECT_EQ(call("snooze_blocked_step", {{"stepId", "nope"}, {"durationMinutes", 5}}).error(), "step 'nope' not found");
  EXPECT_EQ(call("snooze_blocked_step", {{"stepId", "A-blocked"}, {"durationMinutes", 5}}).error(),
            "step 'A-blocked' not found");
  EXPECT_EQ(call("snooze_blocked_step", {{"stepId", "d-failed"}, {"durationMinutes", 5}}).error(),
            "step 'd-failed' is not Blocked (status=Failed)");

  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(call("snooze_blocked_step", {{"stepId", "a-blocked"}, {"durationMinutes", 0}}));
  ASSERT_TRUE(call("snooze_blocked_step", {{"stepId", "b-blocked"}, {"durationMinutes", 90}}));
  ASSERT_TRUE(call("snooze_blocked_step", {{"stepId", "c-blocked"}, {"durationMinutes", 90}}));
  const auto after = std::chrono::system_clock::now();

  const auto stored_legacy = read_json("setup-steps.json");
  const auto a = stored_legacy["a-blocked"]["blocked_metadata"];
  ASSERT_EQ(a.size(), 1u);
  const std::string a_until = a["snoozed_until"];
  EXPECT_TRUE(a_until.ends_with("+00:00")) << a_until;
  const auto a_time = parse_rfc3339(a_until);
  ASSERT_TRUE(a_time);
  EXPECT_LE(before - std::chrono::milliseconds(1), *a_time);
  EXPECT_LE(*a_time, after);
  const auto b = stored_legacy["b-blocked"]["blocked_metadata"];
  EXPECT_EQ(b["reason"], "kept");
  const auto b_time = parse_rfc3339(b["snoozed_until"].get<std::string>());
  ASSERT_TRUE(b_time);
  EXPECT_GE(*b_time, before + std::chrono::minutes(90) - std::chrono::milliseconds(1));
  EXPECT_EQ(stored_legacy["c-blocked"]["blocked_metadata"], "odd");
  EXPECT_EQ(stored_legacy["d-failed"]["status"], "failed");

  const std::string listed = legacy::get_blocked_steps(base::system_clock()).dump();
  EXPECT_NE(listed.find("a-blocked"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("b-blocked"), std::string::npos) << listed;
}

TEST_F(PageCommands, ChoosingTheNetworkingMode) {
  const fs::path ledger = root_ / "local" / "Velk" / "TessarenDesktop" / "wslconfig-ledger.json";
  for (const char* mode : {"foo", "Foo", "NÄT"}) {
    auto answer = call("wsl_set_networking", {{"mode", mode}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("unknown networking mode '")) << answer.error();
  }
  EXPECT_EQ(call("wsl_set_networking", {{"mode", "Foo"}}).error(), "unknown networking mode 'foo'");
  EXPECT_EQ(call("wsl_set_networking", {{"mode", "NÄT"}}).error(), "unknown networking mode 'nät'");
  EXPECT_FALSE(fs::exists(ledger));

  EXPECT_EQ(call("wsl_set_networking", {{"mode", "NAT"}}).error(), "no USERPROFILE");
  EXPECT_EQ(call("wsl_set_networking", {{"mode", "mirrored"}}).error(), "no USERPROFILE");
  const auto entries = cloud::read_wslconfig_ledger()["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["set"], "nat");
  EXPECT_TRUE(entries[0]["original"].is_null());
  // Nothing was changed, so nothing is restarted and the user's choice is not recorded.
  EXPECT_EQ(restarts.load(), 0);
  EXPECT_FALSE(cloud::read_wslconfig_ledger().contains("mirrored_kept_off"));

  EXPECT_EQ(call("mirrored_turn_on").error(), "no USERPROFILE");
  EXPECT_EQ(cloud::read_wslconfig_ledger()["mirrored_kept_off"], false);

  base::set_live_wsl_net_mode("");
  ASSERT_TRUE(call("wsl_restart_for_mirrored"));
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_TRUE(logged("[net] WSL restarted from Your AIs to try mirrored again; live mode now ''"));
}

TEST_F(PageCommands, ConsentAnswersAndTheWindowsOnlyRepairs) {
  ASSERT_TRUE(call("wslconfig_allow"));
  EXPECT_EQ(cloud::wslconfig_answer_value().load(), 1);
  ASSERT_TRUE(call("wslconfig_decline"));
  EXPECT_EQ(cloud::wslconfig_answer_value().load(), 2);
  EXPECT_TRUE(logged("[wslconfig] user answered: Not now"));
  ASSERT_TRUE(call("wsl_install_consent"));
  EXPECT_TRUE(logged("[wsl-prereq] the person pressed Install WSL: one install attempt allowed"));

  const std::string not_here = "not available on Linux: there is no Windows setting to change";
  EXPECT_EQ(call("virtualization_repair").error(), not_here);
  EXPECT_EQ(call("ipv6_enable_for_mirrored").error(), not_here);
  EXPECT_TRUE(std::filesystem::exists(base::dirs_path_pub("virt-repair-tried.txt")));
  EXPECT_TRUE(parse_rfc3339(read("ipv6-fix-tried.txt")));
  EXPECT_TRUE(logged("[virt] repair (VirtualMachinePlatform + hypervisorlaunchtype auto): \n"));
  EXPECT_TRUE(logged("[net] turn IPv6 back on for mirrored networking (DisabledComponents=0x20, vEthernet bindings): \n"));
  EXPECT_EQ(buttons(), (std::vector<std::string>{"virtualization_repair ensure-workspace ran",
                                                 "ipv6_off_mirrored ensure-workspace turn_on"}));
  EXPECT_TRUE(emitted("setup-banner").empty());

  store_all({"ensure-workspace", "wait-codeserver"}, "done");
  ASSERT_TRUE(call("nat_continue"));
  EXPECT_TRUE(parse_rfc3339(read("nat-chosen.txt")));
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(buttons().back(), "ipv6_off_mirrored ensure-workspace continue_nat");
}

TEST_F(PageCommands, RestartLaterShowsTheBannerAndTheRebootDialogNotifies) {
  ASSERT_TRUE(call("restart_later"));
  const auto banners = emitted("setup-banner");
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].payload.dump(),
            R"({"actions":[{"command":"restart_now","id":"restart-now","label":"Restart now"}],"level":"info",)"
            R"("message":"WSL2 is enabled and your progress is saved. Restart Windows whenever it suits you; Tessaren )"
            R"(finishes setup automatically afterwards.","title":"Restart when you are ready"})");

  EXPECT_TRUE(call("reboot_notify", {{"kind", "Reminder"}})->is_null());
  EXPECT_TRUE(logged("[reboot] unknown reboot_notify kind 'Reminder'"));
  EXPECT_TRUE(trace().empty());
  EXPECT_TRUE(call("reboot_notify", {{"kind", "warning"}})->is_null());
  ASSERT_EQ(trace().size(), 1u);
  EXPECT_EQ(trace()[0],
            R"(verb notify_user {"message":"Rebooting in 1 minute. Open Tessaren Desktop to pause the reboot.","title":"Tessaren"})");
  EXPECT_TRUE(logged("[reboot] VB notify failed (warning): not available in this build"));
  bridge = [](const std::string&) -> std::expected<nlohmann::json, std::string> { return nlohmann::json::object(); };
  EXPECT_TRUE(call("reboot_notify", {{"kind", "reminder"}})->is_null());
  EXPECT_TRUE(logged("[reboot] VB notify sent (reminder)"));
  EXPECT_TRUE(call("reboot_dialog_heartbeat")->is_null());
}

TEST_F(PageCommands, SmallAnswers) {
  EXPECT_TRUE(call("intro_dense", {{"on", true}})->is_null());
  EXPECT_TRUE(call("get_halt_banner")->is_null());
  EXPECT_TRUE(call("telemetry_halt_button", {{"button", "Turn IPv6 back on"}})->is_null());
  EXPECT_TRUE(buttons().empty());
  const nlohmann::json banner{{"level", "error"}, {"step", "ensure-workspace"}, {"title", "IPv6 is off"}};
  remember_halt_banner(banner, events_);
  EXPECT_EQ(nlohmann::json(*call("get_halt_banner")), banner);
  buttons_.clear();
  EXPECT_TRUE(call("telemetry_halt_button", {{"button", "Turn IPv6 back on"}})->is_null());
  ASSERT_EQ(buttons().size(), 1u);
  EXPECT_TRUE(buttons()[0].ends_with(" ensure-workspace TurnIPv6backon")) << buttons()[0];
  clear_halt_banner();
}

}  // namespace
}  // namespace td::setup
