// Halt screens: which screen a step's failure text gets (every rule, in its order), the halt
// banner and its memory, the telemetry of screens and buttons, and the small predicates around a
// halt.

#include <gtest/gtest.h>

#include "base/slot.h"
#include "setup/cascade/halt_screens.h"
#include "setup_fixture.h"
#include "core/telemetry/telemetry.h"
#include "workspace/image/image_source.h"
#include "workspace/image/workspace_import.h"
#include "workspace/runtime/host_preparation.h"

namespace td::setup {
namespace {

using testing::SetupTest;

// Reduces an action list to its ids so that a table row can name them in order. An action without
// an id becomes an empty string instead of being skipped, so it still makes the comparison fail. A
// null list gives an empty vector, the same as an empty array.
std::vector<std::string> action_ids(const nlohmann::json& actions) {
  std::vector<std::string> ids;
  for (const auto& a : actions) ids.push_back(a.value("id", ""));
  return ids;
}

// Gives each test a disk check it can steer and an empty import output. Both feed the choice of
// screen besides the step and its failure text, so a test that leaves them alone sees what the
// text by itself selects.
class HaltScreens : public SetupTest {
 protected:
  // The live disk check, as each case needs it; the last import said nothing yet.
  HaltScreens() { workspace::set_last_import_raw(""); }
  // The import output is kept outside the fixture, so text set by one test would otherwise still
  // be there for whatever runs next in the same process and could change its screen.
  ~HaltScreens() override { workspace::set_last_import_raw(""); }
  // The default is a passing check. A test that needs a full disk assigns an unexpected value,
  // whose text then becomes the body of the screen.
  std::expected<std::string, std::string> disk = std::string("  ✓ / has 40.0 GB free (the workspace needs about 8 GB)");
  // The lambda reads disk when it is called, not when the fixture is built, so a test may change
  // disk at any time before halt_explainer, although image itself is const.
  const workspace::ImageChecks image{.disk_room = [this] { return disk; }};
};

// One failure and what must come of it. The title, actions, retry label and body are compared with
// the HaltScreen, while screen_id and report are read from the banner built from that screen.
struct Case {
  std::string step;
  StepFailure failure;
  std::string title;
  std::vector<std::string> actions;
  std::string screen_id;
  bool report;
  std::string retry_label;
  std::string body;  // checked when given
};

// Fills in the common ending of a row: no report offer, the usual retry label and an unchecked
// body. The arguments are positional, so a row that checks its body must also spell out report and
// retry_label before it.
Case row(std::string step, StepFailure failure, std::string title, std::vector<std::string> actions,
         std::string screen_id, bool report = false, std::string retry_label = "Run setup again",
         std::string body = "") {
  return {std::move(step), std::move(failure),  std::move(title),       std::move(actions),
          std::move(screen_id), report, std::move(retry_label), std::move(body)};
}

// Runs each failure through halt_explainer, halt_banner and halt_screen_of in turn. The step
// counts as well as the text: "import failed: bad tarball" offers a rebuild under ensure-workspace
// but gives the general screen under wait-codeserver, and the dns error means no network under
// ensure-workspace but not under os-baseline. A new rule must leave such pairs apart.
TEST_F(HaltScreens, EveryRuleInItsOrder) {
  // The body of the general screen, which belongs to the title "Setup didn't finish". Only some
  // rows with that title compare it; the others stop at the title and the report flag.
  const std::string fallback_body =
      "Something went wrong part way through. Run setup again: it picks up where it stopped. If it stops here again, "
      "report it and we will look at the log.";
  // The package name is asked from the program and used both in a failure text and in the expected
  // bodies, so these rows keep agreeing when the name changes.
  const std::string deb = workspace::package_file_name();
  // Several rows pin how text is taken apart. After "disk-almost-full: " the body runs to the end
  // of the line or to the next such marker, so "first part disk-almost-full: second part" leaves
  // "first part " with its trailing space. HTTP 503 blames the server and 404 the connection, yet
  // both bodies take "3 times over 4 minutes" from the failure. Names after "FAILED:" may have
  // spaces around them or be joined by a plus, but must match in full and in case: "relays,
  // Claude-cli" falls through to the general screen.
  const std::vector<Case> cases = {
      row("os-baseline", "Processor architecture is ARM64, sorry", "Tessaren doesn't run on ARM PCs yet", {},
       "unsupported_arm"),
      row("ensure-workspace", "step\ndisk-almost-full: The disk holding /var has 1.0 GB free.\nsecond line",
       "Your drive is almost full", {}, "disk_full", false, "Check again", "The disk holding /var has 1.0 GB free."),
      row("ensure-workspace", "x disk-almost-full: first part disk-almost-full: second part", "Your drive is almost full",
       {}, "disk_full", false, "Check again", "first part "),
      row("ensure-workspace", "copy: not enough space on the disk", "Your drive is almost full", {}, "disk_full", false,
       "Check again",
       "Your drive ran out of space while setup was writing the workspace. Tessaren's workspace needs about 8 GB free. "
       "Free up some space, then press Check again."),
      row("ensure-workspace",
          StepFailure("code-server never became reachable on host 127.0.0.1:7380",
                      StepFailure::Code::editor_unreachable),
       "This computer can't connect to your workspace", {}, "workspace_host_unreachable"),
      row("wait-codeserver", "code-server never became reachable on host 127.0.0.1:7380", "Setup didn't finish", {},
       "setup_failed", true, "Run setup again", fallback_body),
      row("ensure-workspace", "tarball get: error sending request (dns error)", "Tessaren couldn't download your workspace",
       {}, "no_network", false, "Run setup again",
       "This computer could not reach Velk's download server. Check that you are online; a company network, VPN or "
       "security tool may be blocking it. Then run setup again."),
      row("os-baseline", "tarball get: error sending request (dns error)", "Setup didn't finish", {}, "setup_failed", true),
      row("ensure-workspace", "download failed: HTTP 503 Service Unavailable (gave up after 3 tries over 4 minutes)",
       "Velk's download server is having trouble", {}, "setup_failed", false, "Run setup again",
       "The server that holds the workspace image kept answering with an error (HTTP 503). This is a problem on the "
       "server's side, not with your connection. Setup tried 3 times over 4 minutes. Wait a few minutes, then run "
       "setup again: the download picks up where it stopped."),
      row("ensure-workspace", "download failed: HTTP 404 Not Found (gave up after 3 tries over 4 minutes)",
       "Tessaren couldn't download your workspace", {}, "no_network", false, "Run setup again",
       "This computer could not reach Velk's download server. Setup tried 3 times over 4 minutes. Check that you are "
       "online; a company network, VPN or security tool may be blocking it. Then run setup again."),
      row("activate-editor", "ipv6-off-mirrored: IPv6 is off", "Your PC has IPv6 turned off", {"ipv6-on", "nat-continue"},
       "ipv6_off_mirrored"),
      row("wait-codeserver",
          StepFailure("  ✗ port-held-windows: Port 7380 is held by nginx.\nsee the log", StepFailure::Code::held_port),
       "Another app is using Tessaren's editor port", {}, "port_in_use", false, "Run setup again",
       "Port 7380 is held by nginx."),
      row("ensure-workspace", "wsl-virtualization-unavailable", "This PC can't run Tessaren's workspace yet", {"virt-howto"},
       "virtualization_off"),
      row("test-relay", "Virtualisation is not enabled; HCS_E_HYPERV_NOT_INSTALLED",
       "Windows' virtualization features are off", {"virt-repair", "virt-howto"}, "virtualization_features_off"),
      row("verify-setup", "Verification FAILED: relay, claude-cli. See the log.", "Velk Bridge isn't connected yet", {},
       "bridge_not_connected"),
      row("verify-setup", "FAILED: workspace-synced", "Your workspace can't reach Tessaren", {}, "workspace_unreachable"),
      row("verify-setup", "FAILED:  bypass-row , :8821-editor-api", "The editor didn't finish starting", {},
       "editor_not_started"),
      row("verify-setup", "FAILED: distro-exec+golden", "Setup is almost done", {}, "almost_done"),
      row("verify-setup", "FAILED: relays, Claude-cli", "Setup didn't finish", {}, "setup_failed", true),
      row("verify-setup", "FAILED: something. never finished starting", "WSL needs a restart", {"wsl-restart"},
       "wsl_restart_needed"),
      row("ensure-workspace", "boot: the machine never became exec-ready (import took 3s)", "WSL needs a restart",
       {"wsl-restart"}, "wsl_restart_needed"),
      row("ensure-workspace", "import failed: bad tarball", "Your workspace didn't finish building", {"rebuild"},
       "setup_failed"),
      row("wait-codeserver", "import failed: bad tarball", "Setup didn't finish", {}, "setup_failed", true),
      row("open-welcome", "pkexec: not authorised", "Setup needs your help", {}, "needs_help", false, "Run setup again",
       "Tessaren needs its workspace helper and systemd-container. Reinstall the Tessaren package (" + deb +
           "), or approve the permission prompt, then click Retry."),
      row("ensure-workspace",
          "Tessaren needs root once to set up its workspace container, and pkexec is not installed. Install the "
          "Tessaren package (sudo apt install ./" + deb + "; it sets this up), or in a terminal run  "
          "'/opt/t/velk-tessaren' --write-helper '/h/.config/tessaren-desktop/host-setup'  and then the sudo "
          "command it prints.",
          "Setup needs your help", {}, "needs_help", false, "Run setup again",
          "Tessaren needs its workspace helper and systemd-container, and this computer has no permission prompt "
          "(pkexec). Install the Tessaren package (sudo apt install ./" + deb + "), or in a terminal run  "
          "'/opt/t/velk-tessaren' --write-helper '/h/.config/tessaren-desktop/host-setup'  and then the sudo command "
          "it prints, then click Retry."),
      row("ensure-workspace",
          "Tessaren's package is installed, but ada is not yet allowed to run its workspace helper. An administrator "
          "adds you to the group velk-tessaren (sudo adduser ada velk-tessaren); then log out and back in, and click "
          "Retry.",
          "Setup needs your help", {}, "needs_help", false, "Run setup again",
          "Tessaren's package is installed, but ada is not yet allowed to run its workspace helper. An administrator "
          "adds you to the group velk-tessaren (sudo adduser ada velk-tessaren); then log out and back in, and click "
          "Retry."),
      row("ensure-workspace", "the container did not boot", "Setup needs your help", {}, "needs_help", false,
       "Run setup again",
       "The workspace container did not finish starting. Run  sudo machinectl terminate Velk-Workspace  in a terminal, "
       "then click Retry."),
      row("os-baseline", "apt-get failed", "Setup didn't finish", {}, "setup_failed", true, "Run setup again",
       fallback_body),
      row("os-baseline", "", "Setup didn't finish", {}, "setup_failed", true),
      // The success lines of the checks that passed before the failing one choose nothing.
      row("ensure-workspace", "Ensure workspace\n  ✓ workspace helper 17 ready (sudo -n /usr/libexec/x)\n  ✗ boot broke",
       "Setup didn't finish", {}, "setup_failed", true),
      row("ensure-workspace", "  ✓ check done, the Velk-Workspace machine is imported\n  ✗ the editor crashed",
       "Setup didn't finish", {}, "setup_failed", true),
      row("ensure-workspace", "  ✓ workspace helper 17 ready\n  ✗ sudo -n: a password is required",
       "Setup needs your help", {}, "needs_help"),
  };
  for (const auto& c : cases) {
    // The step and failure text identify the row in the output, since the rows have no names and
    // many share a title.
    SCOPED_TRACE(c.step + ": " + c.failure);
    const HaltScreen screen = halt_explainer(c.step, c.failure, std::nullopt, image);
    EXPECT_EQ(screen.title, c.title);
    EXPECT_EQ(action_ids(screen.actions), c.actions);
    EXPECT_EQ(screen.retry_label, c.retry_label);
    // An empty expected body means the row makes no claim about it, not that the screen's body
    // must be empty.
    if (!c.body.empty()) {
      EXPECT_EQ(screen.body, c.body);
    }
    // The id is worked out again from the finished banner, so rewording a title in only one of the
    // two places shows up here. The id doesn't settle the report flag: the rebuild and server
    // trouble screens are also setup_failed, but offer no report.
    const nlohmann::json banner = halt_banner(c.step, screen);
    EXPECT_EQ(banner["report"], c.report);
    EXPECT_EQ(halt_screen_of(banner), std::make_pair(c.screen_id, c.step));
  }
}

// Covers the two inputs besides the failure text: the live disk check and the output of the last
// import. The steps build on each other, because the import output stays set until the next call
// replaces it.
TEST_F(HaltScreens, DiskBodyComesFromTheLiveCheckAndTheImportOutputDecidesTheVirtualizationScreen) {
  // The marker stands here twice and both copies are stripped. Unlike text taken from a failure,
  // the live check's message keeps its second line, so the body ends in "more".
  disk = std::unexpected(std::string("disk-almost-full: disk-almost-full: The disk holding / has 2.0 GB free.\nmore"));
  EXPECT_EQ(halt_explainer("ensure-workspace", "os error 112", std::nullopt, image).body,
            "The disk holding / has 2.0 GB free.\nmore");

  workspace::set_last_import_raw("WSL: Required feature is not installed");
  EXPECT_EQ(halt_explainer("ensure-workspace", "virtualization is not enabled", std::nullopt, image).title,
            "Windows' virtualization features are off");
  // The import's output belongs to ensure-workspace only.
  EXPECT_FALSE(is_virtualization_error("os-baseline", "boot failed"));
  // "boot failed" says nothing about virtualization, so the answer here rests on the import output
  // alone.
  workspace::set_last_import_raw("wsl-virtualization-unavailable");
  EXPECT_TRUE(is_virtualization_error("ensure-workspace", "boot failed"));

  // Once the repair was tried, the screen asks for the firmware setting instead.
  write("virt-repair-tried.txt", "1");
  // Emptied so that the next screen follows from the failure text and the repair file only, not
  // from the output set above.
  workspace::set_last_import_raw("");
  // The same error code appears in the table without the repair file and gets the features screen
  // with virt-repair and virt-howto. With the file present the title changes and the repair is no
  // longer offered.
  const HaltScreen tried = halt_explainer("ensure-workspace", "HCS_E_HYPERV_NOT_INSTALLED", std::nullopt, image);
  EXPECT_EQ(tried.title, "This PC can't run Tessaren's workspace yet");
  EXPECT_EQ(tried.actions, nlohmann::json::parse(R"([{"id":"virt-howto","label":"How to turn on virtualization",
    "url":"https://support.microsoft.com/windows/enable-virtualization-on-windows-c5578302-6e43-4b4b-a449-8ced115f58e1"}])"));
}

// The table compares ids only; this test compares whole action objects. Any added, missing or
// changed key fails, while the order of keys within an object doesn't matter.
TEST_F(HaltScreens, ActionsCarryTheirCommandsAndFlags) {
  const auto restart = halt_explainer("ensure-workspace", "is-system-running: starting", std::nullopt, image).actions;
  EXPECT_EQ(restart, nlohmann::json::parse(R"([{"command":"wsl_restart_for_setup","id":"wsl-restart",
    "label":"Restart WSL","only":true,"then_retry":true}])"));
  // The restart is a list of one action whose "only" is the boolean true, which is what
  // only_action looks for.
  EXPECT_TRUE(only_action(restart));
  // The step "x" is no real step name, so this screen is chosen by the failure text whatever the
  // step.
  const auto ipv6 = halt_explainer("x", "ipv6-off-mirrored: off", std::nullopt, image).actions;
  EXPECT_EQ(ipv6, nlohmann::json::parse(R"([{"command":"ipv6_enable_for_mirrored","id":"ipv6-on",
    "label":"Turn IPv6 back on"},{"command":"nat_continue","id":"nat-continue","label":"Continue without it",
    "then_retry":true}])"));
  EXPECT_FALSE(only_action(ipv6));
  EXPECT_EQ(halt_explainer("ensure-workspace", "not registered", std::nullopt, image).actions[0]["command"],
            "workspace_clear_half_built");
  // The flag counts only inside a list of actions and only as a boolean: a bare object with "only"
  // set and a list holding the string "true" are both refused.
  EXPECT_FALSE(only_action(nlohmann::json::object({{"only", true}})));
  EXPECT_FALSE(only_action(nlohmann::json::parse(R"([{"only":"true"}])")));
}

// Checks how a long failure text is cut to one short line. A line holding a cross wins even when
// other lines follow it, and blank lines at the end are passed over.
TEST(RetryReason, TheLastCrossLineElseTheLastLine) {
  // Leading crosses and outer spaces are removed, so "  ✗✗  second  " gives "second", while a
  // cross inside a line stays, as in "run: x ✗ y". The limit of 160 applies after that removal: a
  // cross, a space and 170 letters still give 160 letters, with the "é" beyond the cut.
  const std::pair<std::string, std::string> cases[] = {
      {"step 1\n  ✗ copy failed\nsee log", "copy failed"},
      {"a\nb", "b"},
      {"", ""},
      {"  ✗ first\n  ✗✗  second  \n\n  ", "second"},
      {"run: x ✗ y\nlast", "run: x ✗ y"},
      {std::string(200, 'a'), std::string(160, 'a')},
      {"✗ " + std::string(170, 'e') + "é", std::string(160, 'e')},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(retry_reason(text), want) << text;
  }
}

// Either condition is enough on its own. The word is found in any case, so adding "report" to the
// body of another screen would make offer_report true for it too.
TEST(OfferReport, TheFallbackTitleOrABodyThatMentionsAReport) {
  EXPECT_TRUE(offer_report("Setup didn't finish", "anything"));
  EXPECT_TRUE(offer_report("Other", "Please REPORT it"));
  EXPECT_FALSE(offer_report("WSL needs a restart", "WSL got stuck, which Windows does now and then."));
}

// Titles are compared without regard to case, and more than one title can lead to the same id:
// this disk title differs from the one in the table above, yet both give disk_full. A title with
// no id of its own, or an empty one, gives setup_failed.
TEST(HaltScreenOf, TitlesMapToScreenIds) {
  const std::pair<std::string, std::string> cases[] = {
      {"Your /var/lib/machines drive is full", "disk_full"},
      {"Your workspace can't reach Tessaren", "workspace_unreachable"},
      {"Velk's download server is having trouble", "setup_failed"},
      {"WSL NEEDS A RESTART", "wsl_restart_needed"},
      {"", "setup_failed"},
  };
  for (const auto& [title, id] : cases) {
    EXPECT_EQ(halt_screen_of({{"title", title}, {"step", "s"}}), std::make_pair(id, std::string("s"))) << title;
  }
  // A title that isn't a string and a missing step must not throw; they give the general id and an
  // empty step.
  EXPECT_EQ(halt_screen_of({{"title", 3}}), std::make_pair(std::string("setup_failed"), std::string()));
}

// Follows one banner from being remembered to being cleared, with a recorder that collects the
// screen, step and button of each telemetry call. It uses the base fixture because neither a disk
// check nor an import output matters here.
TEST_F(SetupTest, RememberedBannersAndButtonPressesReachTelemetry) {
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> screens;
  telemetry::CascadeRecorder recorder;
  recorder.error_screen = [&](const std::string& screen, const std::string& step, const std::optional<std::string>& button) {
    screens.emplace_back(screen, step, button);
  };
  // A banner outlives the call that remembered it, so the test starts by clearing it. The button
  // press that follows has no banner to refer to and must record nothing.
  clear_halt_banner();
  telemetry_halt_button("retry", recorder);
  EXPECT_TRUE(screens.empty());
  EXPECT_EQ(get_halt_banner(), std::nullopt);

  // "boom" matches no specific rule, so this is the general screen, and the empty ImageChecks is
  // enough because no disk text is needed.
  const nlohmann::json banner =
      halt_banner("test-relay", halt_explainer("test-relay", "boom", std::nullopt, workspace::ImageChecks{}));
  // Remembering a banner also records its screen, with no button; that is the first of the three
  // entries below.
  remember_halt_banner(banner, recorder);
  EXPECT_EQ(get_halt_banner(), banner);
  // The press passes no screen or step, since those come from the remembered banner. The name
  // loses its spaces and exclamation mark and is recorded as "runitagain".
  telemetry_halt_button("run it again!", recorder);
  // Of these 48 characters the first 40 are kept, so the ending "_-9" is cut off and only x's
  // remain.
  telemetry_halt_button(std::string(45, 'x') + "_-9", recorder);
  // One entry for the remembered banner and two for the presses. The assertion stops the test on
  // any other count, because the lines below index into the vector.
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_EQ(screens[0], std::make_tuple(std::string("setup_failed"), std::string("test-relay"),
                                        std::optional<std::string>()));
  EXPECT_EQ(std::get<2>(screens[1]), "runitagain");
  EXPECT_EQ(std::get<2>(screens[2]), std::string(40, 'x'));
  clear_halt_banner();
  EXPECT_EQ(get_halt_banner(), std::nullopt);
}

}  // namespace
}  // namespace td::setup
