// The live link gate, the layout sync gate and open-welcome against a loopback stand-in of the
// proxy (its /health and the editor layout routes) and of the control API's demo driver, with the
// workspace's commands scripted; and all three against the real proxy and its layout API.

#include <map>
#include <set>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/appdata_fixture.h"
#include "workspace/test_runner.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "cloud/wslconfig_ledger.h"
#include "net/loopback_test_support.h"
#include "proxy/proxy_test_support.h"
#include "proxy/raw_http.h"
#include "setup/gates/editor_gates.h"
#include "setup/gates/link_gates.h"
#include "paced_clock.h"
#include "setup/steps/bring_up_steps.h"
#include "setup/steps/setup_steps.h"
#include "setup/steps/open_welcome_step.h"
#include "setup_fixture.h"
#include "step_lines.h"
#include "support/test_clock.h"
#include "support/loopback_responder.h"
#include "workspace/network/environment_refresh.h"
#include "core/workspace/exec/runtime_exec.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::lines_of;
using test::LoopbackResponder;

// The expected texts are spelled out in full, so a change of wording in a gate has to be made here
// too. The titles are the first line of a gate's output whether it passes or fails, which is why
// the tests below expect them in both results.
constexpr const char* kLiveLinkTitle =
    "Verifying the editor's live link to TD (browser SSE) is connected before Welcome opens its page through it.";
// The 40 seconds are 16 attempts with a 2500 ms pause before each: 16 × 2.5 s = 40 s.
constexpr const char* kLiveLinkFailed =
    "  ✗ The editor's live link (browser SSE) never connected after ~40s. Welcome's webview-open would 409. HALTING so "
    "it's fixed, not skipped (Retry with TD in the foreground, surface the workspace tab).";
constexpr const char* kSyncTitle =
    "Proving the proxy holds TD's layout (so workspace get/tabs + panelId lookups resolve). Running the full battery "
    "each round.";
constexpr const char* kSyncPassed =
    "  ✓ GATE PASSED — proxy holds TD's layout: host current(root)+tabs+panelId AND in-workspace `velk-cli tessaren "
    "workspace get` is non-null. workspace get/panelId lookups resolve now.";
// Appended to kSyncPassed on the same line, hence the leading space. It is expected when the
// workspace's tabs listing fails its check although the gate itself passes.
constexpr const char* kTabsNote =
    " (note: in-workspace `workspace tabs` didn't corroborate, likely its {port} URL-resolution quirk, not a sync "
    "failure; host /tabs + panelId confirm the layout IS present)";
constexpr const char* kHostSidePassed =
    "  ✓ GATE PASSED on the host side: the proxy holds TD's layout. In-distro checks skipped as a warning: mirrored "
    "networking is off by your choice, so the workspace cannot reach Tessaren on Windows' localhost (the Your AIs "
    "dialog explains what that affects).";

// Builds the line the live link gate prints on every third attempt, so attempts 3, 6, 9, 12 and 15
// of 16. `connected` is text rather than a bool because it is compared with the gate's own
// rendering, "true" or "false".
std::string waiting_line(int attempt, const char* connected, int connections) {
  return fmt::format("  [{}/16] waiting for the live link (browser_connected={}, sse_connections={}), foregrounding "
                     "TD to trigger reconnect…",
                     attempt, connected, connections);
}

// The proxy and the control API on one loopback port: each path answers the JSON its function
// gives for the how-many-th request of that path (from 1); every request is counted and recorded.
class FakeDesktop {
 public:
  using Answer = std::function<std::pair<int, std::string>(int nth)>;

  // The handler runs for each request the loopback server receives. It looks up the answer by path
  // alone, so the HTTP method plays no part in which answer is given.
  FakeDesktop()
      : server_([this](const std::string& request) -> std::optional<std::string> {
          const std::string path = LoopbackResponder::path_of(request);
          Answer answer;
          int nth = 0;
          {
            // The lock covers counting, recording and copying the answer out, and is released
            // before the answer runs. Some answers call count() or requests() on this same object,
            // and this mutex is not recursive, so calling them with the lock held would deadlock.
            std::lock_guard lock(mutex_);
            // A path seen for the first time starts from 0, so its first request gets nth = 1.
            // Requests to a path with no answer set are counted as well.
            nth = ++counts_[path];
            // Stored as path, one space, then body. With no body the entry still ends in the
            // space, as in "/health ". demo_actions() relies on this form to cut the body out
            // again.
            requests_.push_back(path + " " + LoopbackResponder::body_of(request));
            if (const auto it = answers_.find(path); it != answers_.end()) answer = it->second;
          }
          if (!answer) return LoopbackResponder::answer(404, "application/json", R"({"error":"no route"})");
          const auto [status, body] = answer(nth);
          return LoopbackResponder::answer(status, "application/json", body);
        }) {}

  // Replaces the answer for the path from the next request on, but leaves its count running. A
  // test that sets a new answer halfway must compare counts by difference, or expect nth to carry
  // on from the old value.
  void answer(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  // The simple form: status 200 and the same body however often the path is asked.
  void answer(const std::string& path, std::string body) {
    answer(path, [body](int) { return std::pair<int, std::string>(200, body); });
  }
  // Looking up a path that was never requested adds it with 0, so this returns 0 for it and cannot
  // be const.
  int count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> counts_;
  std::vector<std::string> requests_;
  // Declared last so that the mutex and the maps exist before the server can call the handler, and
  // so that the server is destroyed before them. Moving it up would let a request touch members
  // that are not yet built or already gone.
  LoopbackResponder server_;
};

// The layout route for the default key "user/workspace", which the gates use when the session file
// names no other. The tabs, probe and events routes hang below it.
const std::string kLayout = "/api/workspaces/editor/user/workspace/current";

// Sets up a world in which both gates pass on their first look. A test then spoils one part of it,
// through desktop_, workspace_, the ports or the editor fields, runs a gate, and compares the
// returned lines with the recorded requests, commands and pauses.
class LinkGates : public testing::SetupTest {
 protected:
  LinkGates()
      : local_("LOCALAPPDATA", (root_ / "local").string()) {
    use_ports(desktop_.port(), desktop_.port());
    // A layout the editor page has pushed, a connected page, and velk-cli seeing it all.
    desktop_.answer("/health", R"({"browser_connected":true,"ok":true,"service":"td-proxy","sse_connections":1})");
    desktop_.answer(kLayout, R"({"root":{"type":"leaf"}})");
    desktop_.answer(kLayout + "/tabs", R"({"tabs":[{"name":"main.rs","panelId":"panel-1"}]})");
    desktop_.answer(kLayout + "/probe", R"({"browser_connected":true,"sse_connections":1})");
    // Picks the output by a piece of the command's text. Whatever is neither "workspace get" nor
    // "workspace tabs" is taken for the probe, so a new command would get the probe's answer too.
    workspace_ = [](const std::string& command) -> std::expected<std::string, std::string> {
      if (command.find("workspace get") != std::string::npos) return "{\n  \"root\": {\"type\": \"leaf\"}\n}\n";
      if (command.find("workspace tabs") != std::string::npos) return R"([{"name":"main.rs","panelId":"panel-1"}])";
      return R"({"browser_connected":true,"sse_connections":1})";
    };
  }
  ~LinkGates() override {
    base::set_runtime_ports(ports_before_);
  }

  // Starts from the ports now in force, so the fields not named here keep their values. The change
  // is process-wide until the destructor restores the saved ports.
  void use_ports(std::uint16_t proxy, std::uint16_t control) {
    base::PortConfig ports = base::get_runtime_ports();
    ports.hostname = "127.0.0.1";
    ports.proxy = proxy;
    ports.control = control;
    base::set_runtime_ports(ports);
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // Takes one string of five marks for the host and one of three for the workspace. Both ✓ and ✗
  // are three bytes long in UTF-8, so mark n starts at byte 3 × n: in "✓✓✗✗✗" the panelId mark is
  // substr(6, 3), a ✗. Marks of another byte length would break the slicing.
  std::string pass_line(int pass, std::string_view host, std::string_view workspace) const {
    return fmt::format("  [{}/16] host: current(root)={} tabs={} panelId={} probe={} health_sse={} | workspace: get={} "
                       "tabs={} probe={}",
                       pass, host.substr(0, 3), host.substr(3, 3), host.substr(6, 3), host.substr(9, 3),
                       host.substr(12, 3), workspace.substr(0, 3), workspace.substr(3, 3), workspace.substr(6, 3));
  }
  // The step ids whose lines went to the pages.
  std::set<std::string> logged_steps() const {
    // An event without a stepId adds an empty string to the set, so an unlabelled line makes the
    // exact comparisons in the tests fail instead of passing unnoticed.
    std::set<std::string> out;
    for (const auto& call : emitted("install-step-progress")) out.insert(call.payload.value("stepId", ""));
    return out;
  }

  base::PortConfig ports_before_ = base::get_runtime_ports();
  td::test::ScopedEnv local_;
  bool editor_up_ = true;
  int editor_probes_ = 0;
  int editor_probes_answered_ = 1 << 30;  // the extension falls silent after this many probes
  // Guards the recordings that the hooks below write, since a step may run on an executor's thread
  // while the test thread waits.
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::string> commands_;
  std::vector<std::uint16_t> refreshed_proxy_ports_;
  // Called with mutex_ held, so a replacement must not call pauses() or commands(), which take the
  // same lock. Using desktop_ is fine, as it has a mutex of its own.
  std::function<std::expected<std::string, std::string>(const std::string&)> workspace_;
  FakeDesktop desktop_;
  // The editor gate's probe of the extension, and the link gates' own commands.
  workspace::MachineExec exec() {
    workspace::MachineExec e;
    e.dexec = [this](const std::string& command) -> std::expected<std::string, std::string> {
      if (command == kEditorProbeScript) {
        // A silent editor is a command that succeeds with empty output, not an error. With
        // editor_probes_answered_ at 2, probes 1 and 2 get the name and the third gets nothing.
        // Probes return before the recording below, so they never show up in commands().
        return editor_up_ && ++editor_probes_ <= editor_probes_answered_ ? "velk-vscode\n" : "";
      }
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
      return workspace_(command);
    };
    return e;
  }
  // The environment refresh the gates are handed: each refresh's proxy port is recorded.
  workspace::EnvironmentRefresh environment() {
    workspace::EnvironmentRefresh r;
    r.refresh = [this](const base::PortConfig& ports) -> std::expected<std::uint32_t, std::string> {
      std::lock_guard lock(mutex_);
      refreshed_proxy_ports_.push_back(ports.proxy);
      return 4;
    };
    return r;
  }
  // Every pause of the link gates and of open-welcome passes at once and is counted.
  testing::PacedClock clock_{[this](std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    pauses_.push_back(wait);
  }};
  // The editor gates' own pauses pass at once uncounted.
  td::test::TestClock editor_clock_;
  // Members are initialized in the order they are declared, so both clocks must stand above this
  // line, and editor_ above gates_, which is built from it. The editor gates get their own clock
  // so that pauses() holds none of their waits.
  const td::setup::EditorGates editor_{{.clock = editor_clock_, .exec = exec()}};
  const td::setup::LinkGates gates_{{.clock = clock_, .editor = editor_, .exec = exec(), .environment = environment()}};
  // open-welcome, its gates on the counted clock too.
  const SetupSteps steps_{{.clock = clock_,
                           .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
                           .telemetry = td::test::test_telemetry(),
                           .sign_in = td::test::test_sign_in().state,
                           .exec = exec(),
                           .workspace = [this] {
                             // The parts are built in a lambda called on the spot because the
                             // environment has to be exchanged after construction. With it,
                             // refreshes made during open-welcome are recorded here and do not
                             // touch a real workspace.
                             WorkspaceParts parts(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()));
                             parts.environment = environment();
                             return parts;
                           }()}};
};

// Marks of a pass line: five host results, then three workspace results.
constexpr const char* kAllHost = "✓✓✓✓✓";
constexpr const char* kAllWorkspace = "✓✓✓";

// The gate takes JSON types strictly: browser_connected must be the boolean true and
// sse_connections a whole number above 0. The text "1" or "true" does not count, even where the
// value would read the same.
TEST_F(LinkGates, LiveLinkCountsOnlyAConnectedPageWithWholePositiveConnections) {
  struct Case {
    const char* name;
    const char* health;
    bool passes;
    const char* connected;  // as the waiting lines show it
  };
  const Case cases[] = {
      {"one page", R"({"browser_connected":true,"sse_connections":1})", true, ""},
      {"connected, no stream", R"({"browser_connected":true,"sse_connections":0})", false, "true"},
      {"count as text", R"({"browser_connected":true,"sse_connections":"1"})", false, "true"},
      {"negative count", R"({"browser_connected":true,"sse_connections":-1})", false, "true"},
      {"fractional count", R"({"browser_connected":true,"sse_connections":1.5})", false, "true"},
      {"not connected", R"({"browser_connected":false,"sse_connections":3})", false, "false"},
      {"connected as text", R"({"browser_connected":"true","sse_connections":3})", false, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.answer("/health", c.health);
    // Counts keep growing from case to case, so each case measures its own requests against this
    // starting value.
    const int before = desktop_.count("/health");
    const StepResult result = gates_.precheck_live_link(app_);
    ASSERT_EQ(result.has_value(), c.passes);
    const auto lines = lines_of(c.passes ? *result : result.error());
    if (c.passes) {
      EXPECT_THAT(lines, ElementsAre(kLiveLinkTitle, "  ✓ live link connected (browser_connected=true, "
                                                     "sse_connections=1). Welcome's webview-open will land."));
      EXPECT_EQ(desktop_.count("/health") - before, 1);
      continue;
    }
    // A count that is not a whole number of 0 or more reads as 0.
    const int shown = std::string_view(c.health).find("3}") != std::string_view::npos ? 3 : 0;
    // Attempt 16 prints no waiting line because 16 is not a multiple of 3; the failure line
    // follows directly after the line of attempt 15.
    EXPECT_THAT(lines, ElementsAre(kLiveLinkTitle, waiting_line(3, c.connected, shown),
                                   waiting_line(6, c.connected, shown), waiting_line(9, c.connected, shown),
                                   waiting_line(12, c.connected, shown), waiting_line(15, c.connected, shown),
                                   kLiveLinkFailed));
    EXPECT_EQ(desktop_.count("/health") - before, 16);
  }
}

TEST_F(LinkGates, LiveLinkWaitsItsPausesAndPassesWhenThePageConnects) {
  desktop_.answer("/health", [](int nth) {
    // Attempts 1 to 3 see no page and 0 streams; from the fourth on there is a page with 2
    // streams. The doubled braces are fmt's way of writing a literal brace.
    return std::pair<int, std::string>(
        200, fmt::format(R"({{"browser_connected":{},"sse_connections":{}}})", nth >= 4, nth >= 4 ? 2 : 0));
  });
  const StepResult result = gates_.precheck_live_link(app_);
  ASSERT_TRUE(result);
  EXPECT_THAT(lines_of(*result),
              ElementsAre(kLiveLinkTitle, waiting_line(3, "false", 0),
                          "  ✓ live link connected (browser_connected=true, sse_connections=2). Welcome's "
                          "webview-open will land."));
  // Four pauses for four requests: the gate waits before each look, the first included, so even an
  // immediate pass costs one pause of 2500 ms.
  EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>(4, 2500ms));
  // The live link gate reports under the step id "ensure-sse", even when it runs as part of
  // another step.
  EXPECT_EQ(logged_steps(), std::set<std::string>{"ensure-sse"});
}

TEST_F(LinkGates, LiveLinkRetriesSilentlyWhenTheProxyIsAwayOrAnswersNoJson) {
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "not JSON" : "nothing listening");
    desktop_.answer("/health", [](int) { return std::pair<int, std::string>(502, "<html>bad gateway</html>"); });
    use_ports(listening ? desktop_.port() : td::test::free_port(), desktop_.port());
    const StepResult result = gates_.precheck_live_link(app_);
    ASSERT_FALSE(result);
    // No waiting lines here: without a JSON health answer the gate has no figures to show, so it
    // prints nothing until the final failure.
    EXPECT_THAT(lines_of(result.error()), ElementsAre(kLiveLinkTitle, kLiveLinkFailed));
  }
  EXPECT_EQ(desktop_.count("/health"), 16);
}

TEST_F(LinkGates, BothGatesHaltBeforeAnyRequestWhenTheEditorNeverAnswers) {
  editor_up_ = false;
  const StepResult link = gates_.precheck_live_link(app_);
  ASSERT_FALSE(link);
  EXPECT_THAT(lines_of(link.error()),
              ElementsAre(kLiveLinkTitle, "  ✗ Editor frontend (:8821) never came up, the workspace isn't usable, so "
                                          "its live link can't connect. HALTING."));
  const StepResult synced = gates_.precheck_workspace_synced(app_);
  ASSERT_FALSE(synced);
  EXPECT_THAT(lines_of(synced.error()),
              ElementsAre(kSyncTitle, "  ✗ Editor frontend (:8821) never came up — it can't push a layout. HALTING."));
  // The three empty recordings show that the halt comes before any link work. The editor probe and
  // the editor gate's own pauses did take place, but the fixture keeps them out of commands() and
  // pauses().
  EXPECT_TRUE(desktop_.requests().empty());
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(pauses().empty());
}

TEST_F(LinkGates, SyncPassesOnTheFirstPassWhenEverythingAnswers) {
  const StepResult result = gates_.precheck_workspace_synced(app_);
  ASSERT_TRUE(result);
  EXPECT_THAT(lines_of(*result), ElementsAre(kSyncTitle, pass_line(1, kAllHost, kAllWorkspace), kSyncPassed));
  // The single quotes belong to the expected text, since the address is placed in a shell command.
  // The same address is given to both variables.
  const std::string url = fmt::format("'http://127.0.0.1:{}'", desktop_.port());
  EXPECT_THAT(commands(),
              ElementsAre(fmt::format("VELK_TESSAREN_URL={0} VELK_FERRIN_URL={0} timeout 8 velk-cli tessaren "
                                      "workspace get 2>&1 | head -40",
                                      url),
                          fmt::format("VELK_TESSAREN_URL={0} VELK_FERRIN_URL={0} timeout 8 velk-cli tessaren "
                                      "workspace tabs 2>&1 | head -40",
                                      url),
                          fmt::format("VELK_TESSAREN_URL={0} VELK_FERRIN_URL={0} timeout 15 velk-cli tessaren probe "
                                      "2>&1 | head -20",
                                      url)));
  EXPECT_EQ(refreshed_proxy_ports_, std::vector<std::uint16_t>{desktop_.port()});
  // One pause of 2000 ms comes before the first pass. Sixteen passes at that pace make the 32
  // seconds named in the gate's failure text.
  EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>{2000ms});
  EXPECT_EQ(logged_steps(), std::set<std::string>{"verify-workspace"});
}

TEST_F(LinkGates, SyncNotesATabsListingThatDoesNotCorroborate) {
  // Here `workspace get` returns an object without a root and still passes, the tabs listing is
  // empty, and the probe command fails outright. Only the first of these three decides the gate;
  // the other two merely show as ✗.
  workspace_ = [](const std::string& command) -> std::expected<std::string, std::string> {
    if (command.find("workspace get") != std::string::npos) return R"({"panels": 2})";
    if (command.find("workspace tabs") != std::string::npos) return "[]";
    return std::unexpected(std::string("exit 1: velk-cli: command failed"));
  };
  const StepResult result = gates_.precheck_workspace_synced(app_);
  ASSERT_TRUE(result);
  EXPECT_THAT(lines_of(*result),
              ElementsAre(kSyncTitle, pass_line(1, kAllHost, "✓✗✗"), std::string(kSyncPassed) + kTabsNote));
}

TEST_F(LinkGates, SyncReadsEachHostAnswerAsTheLayoutApiGivesIt) {
  // Pass 1: a null root still counts, an empty panelId does not, a health answer with no stream
  // does not. Pass 2: the tabs list has emptied. Pass 3: the layout is back with a panel. Checks
  // that passed are not asked again; the tabs are asked every pass.
  desktop_.answer(kLayout, R"({"root":null})");
  desktop_.answer("/health", R"({"browser_connected":true,"sse_connections":0})");
  desktop_.answer(kLayout + "/tabs", [](int nth) {
    // The index is min(nth, 3) - 1, so passes 1, 2 and 3 get entries 0, 1 and 2, and any later
    // request would keep getting the last. In entry 0 the list is not empty, so tabs counts, but
    // one panelId is blank and the other absent.
    const char* tabs[] = {R"({"tabs":[{"name":"a","panelId":""},{"name":"b"}]})", R"({"tabs":[]})",
                          R"({"tabs":[{"name":"a","panelId":"p-1"}]})"};
    return std::pair<int, std::string>(200, tabs[std::min(nth, 3) - 1]);
  });
  // A 501 does not count although its body is valid JSON. The probe thus stays ✗ throughout, as
  // does the health check, and the gate still passes: neither is required.
  desktop_.answer(kLayout + "/probe", [](int) { return std::pair<int, std::string>(501, R"({"error":"no"})"); });
  const StepResult result = gates_.precheck_workspace_synced(app_);
  ASSERT_TRUE(result);
  // In pass 2 the tabs mark falls back from ✓ to ✗, because that check follows the latest answer
  // and does not keep an earlier success.
  EXPECT_THAT(lines_of(*result), ElementsAre(kSyncTitle, pass_line(1, "✓✓✗✗✗", kAllWorkspace),
                                             pass_line(2, "✓✗✗✗✗", kAllWorkspace),
                                             pass_line(3, "✓✓✓✗✗", kAllWorkspace), kSyncPassed));
  EXPECT_EQ(desktop_.count(kLayout), 1);
  EXPECT_EQ(desktop_.count(kLayout + "/tabs"), 3);
  EXPECT_EQ(desktop_.count(kLayout + "/probe"), 3);
  // Three commands over three passes: all the workspace checks succeeded in pass 1 and were not
  // run again.
  EXPECT_EQ(commands().size(), 3u);
}

TEST_F(LinkGates, SyncPassesOnTheHostSideAtPassThreeOnlyWithMirroredNetworkingKeptOff) {
  // The command succeeds but its output is an error message, so all three workspace checks must
  // fail on the content and not on the result of running it.
  workspace_ = [](const std::string&) -> std::expected<std::string, std::string> {
    return "velk-cli: cannot reach http://127.0.0.1 (connection refused)";
  };
  for (const bool kept_off : {true, false}) {
    SCOPED_TRACE(kept_off ? "kept off" : "mirrored");
    // Both rounds see the same answers and differ only in this setting. Kept off, three passes
    // with a complete host side are enough; otherwise the gate runs all 16 passes and fails.
    cloud::wslconfig_set_mirrored_kept_off(kept_off);
    const StepResult result = gates_.precheck_workspace_synced(app_);
    const std::string failed_at_last =
        "  ✗ GATE FAILED after ~32s. host[current(root)=true tabs=true panelId=true] workspace[get=false] "
        "(corroborating, not gated: host_probe=true health_sse=true workspace_tabs=false workspace_probe=false). The "
        "frontend never synced its layout to the proxy — `workspace get` stays null and panelId lookups 404. HALTING "
        "(Retry with TD in the foreground so the editor pane mounts + pushes).";
    if (kept_off) {
      ASSERT_TRUE(result);
      EXPECT_THAT(lines_of(*result),
                  ElementsAre(kSyncTitle, pass_line(1, kAllHost, "✗✗✗"), pass_line(2, kAllHost, "✗✗✗"),
                              pass_line(3, kAllHost, "✗✗✗"), kHostSidePassed));
    } else {
      ASSERT_FALSE(result);
      const auto lines = lines_of(result.error());
      // 18 lines are the title, 16 passes and the verdict. With the title at index 0, pass n sits
      // at index n, which is why pass 16 is lines[16].
      ASSERT_EQ(lines.size(), 18u);
      EXPECT_EQ(lines[16], pass_line(16, kAllHost, "✗✗✗"));
      EXPECT_EQ(lines.back(), failed_at_last);
    }
  }
}

TEST_F(LinkGates, TheLayoutKeyComesFromTheSessionFileWhenItNamesOne) {
  const struct {
    const char* session;
    const char* key;
  } cases[] = {
      {R"({"owner":"acme","repo":"site"})", "acme/site"},
      {R"({"owner":7,"repo":"site"})", "user/site"},
      {"a-plain-session-token", "user/workspace"},
  };
  // Owner and repo fall back separately. An owner of 7 is not text, so it becomes "user" while
  // "site" is kept; a file that is not JSON gives both defaults, "user/workspace".
  for (const auto& c : cases) {
    write("tessaren-session.txt", c.session);
    desktop_.answer(fmt::format("/api/workspaces/editor/{}/current", c.key), R"({"root":{}})");
    desktop_.answer(fmt::format("/api/workspaces/editor/{}/current/tabs", c.key), R"({"tabs":[{"panelId":"p"}]})");
    EXPECT_TRUE(gates_.precheck_workspace_synced(app_)) << c.session;
  }
}

// A tab counts when the answer is an object whose "tabs" is an array, and an entry's "name" is
// text equal to "welcome" apart from case. Nothing is trimmed or matched in part, so " Welcome"
// and "Welcome (2)" do not count.
TEST(WelcomeTab, OnlyATabNamedWelcomeInAnyCaseCounts) {
  const struct {
    const char* answer;
    bool listed;
  } cases[] = {
      {R"({"tabs":[{"name":"main.rs"},{"name":"WELCOME"}]})", true},
      {R"({"tabs":[{"name":"welcome","panelId":"p"}]})", true},
      {R"j({"tabs":[{"name":"Welcome (2)"}]})j", false},
      {R"({"tabs":[{"name":" Welcome"}]})", false},
      {R"({"tabs":[{"title":"Welcome"},{"name":["Welcome"]}]})", false},
      {R"({"tabs":{"name":"Welcome"}})", false},
      {R"({"name":"Welcome"})", false},
      {R"([{"name":"Welcome"}])", false},
      {"Welcome", false},
  };
  for (const auto& c : cases) EXPECT_EQ(welcome_tab_listed(c.answer), c.listed) << c.answer;
}

class OpenWelcome : public LinkGates {
 protected:
  OpenWelcome() {
    // The count covers all demo actions together, so only the very first request gets the 409 and
    // the clean-up actions after a successful open all get 200.
    desktop_.answer("/demo/run", [](int nth) {
      return nth == 1 ? std::pair<int, std::string>(409, R"({"error":"no editor page holds the live link yet"})")
                      : std::pair<int, std::string>(200, R"({"ok":true})");
    });
  }
  // The demo driver's requests, their bodies, in order.
  std::vector<std::string> demo_actions() {
    std::vector<std::string> out;
    for (const std::string& request : desktop_.requests()) {
      // "/demo/run " is 10 characters long with its space, so substr(10) leaves just the body,
      // such as {"action":"open-welcome"}.
      if (request.starts_with("/demo/run ")) out.push_back(request.substr(10));
    }
    return out;
  }
  // Runs the step by its id through the step table, as a coroutine on the task executor. The get()
  // blocks the test thread until the step has finished and rethrows an exception that escaped it.
  // Other tests call open_welcome directly.
  StepResult run_step() {
    const StepTable steps = std::make_shared<const StepBodies>(steps_.bodies());
    return boost::asio::co_spawn(base::task_executor(), forward_wsl(steps, app_, "open-welcome"), boost::asio::use_future)
        .get();
  }

};

TEST_F(OpenWelcome, OpensTheWelcomePageUntilItsTabShowsThenCleansTheLayout) {
  // "Welcome (2)" until the second open request; then the real one, in capitals.
  desktop_.answer(kLayout + "/tabs", [this](int) {
    return std::pair<int, std::string>(200, desktop_.count("/demo/run") >= 2
                                                ? R"({"tabs":[{"name":"main.rs","panelId":"p"},{"name":"WELCOME"}]})"
                                                : R"j({"tabs":[{"name":"Welcome (2)","panelId":"p"}]})j");
  });
  const StepResult result = run_step();
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(lines_of(*result),
              ElementsAre("Opening welcome.html and verifying the 'Welcome' tab actually appears (hard gate).",
                          R"(    open-welcome via POST /demo/run (try 1/5) → HTTP 409 {"error":"no editor page holds the live link yet"})",
                          "  … 'Welcome' tab not visible yet after try 1/5",
                          R"(    open-welcome via POST /demo/run (try 2/5) → HTTP 200 {"ok":true})",
                          "  ✓ VERIFIED: the 'Welcome' tab is open in the workspace.",
                          "  ✓ re-applied the clean editor layout (any pane reload during setup resets it)",
                          "  ✓ clean landing: merged editor groups into one (single-pane workspace)."));
  // The clean-up requests come only after the tab was verified, one each and in this order. They
  // add no pauses, so the list below ends with the look that found the tab.
  EXPECT_THAT(demo_actions(),
              ElementsAre(R"({"action":"open-welcome"})", R"({"action":"open-welcome"})",
                          R"({"action":"close-primary-sidebar"})", R"({"action":"close-bottom-panel"})",
                          R"({"action":"close-secondary-sidebar"})", R"({"action":"merge-editor-groups"})"));
  // Both gates passed first (one pause each), then 700 ms before each try and 1 s before each look.
  std::vector<std::chrono::milliseconds> expected = {2500ms, 2000ms, 700ms, 1000ms, 1000ms, 1000ms, 1000ms, 1000ms,
                                                     700ms, 1000ms};
  // Try 1 uses up its five looks of 1 s without a match; try 2 finds the tab at its first look.
  EXPECT_EQ(pauses(), expected);
  EXPECT_EQ(logged_steps(), (std::set<std::string>{"ensure-sse", "verify-workspace", "open-welcome"}));
}

TEST_F(OpenWelcome, HaltsAfterFiveTriesWithoutAWelcomeTabAndLogsDemoErrors) {
  // The delimiter j is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string after "Welcome (2".
  desktop_.answer(kLayout + "/tabs", R"j({"tabs":[{"name":"Welcome (2)","panelId":"p"}]})j");
  // The live link and layout come from the stand-in; nothing answers on the control port.
  use_ports(desktop_.port(), td::test::free_port());
  const StepResult result = open_welcome(steps_, app_);
  ASSERT_FALSE(result);
  const auto lines = lines_of(result.error());
  // 12 lines are the title, two lines for each of the five tries, and the halt. Try n fills
  // indexes 2n - 1 and 2n, so try 3 is at 5 and 6. The lines of the passed gates are not part of
  // the step's result.
  ASSERT_EQ(lines.size(), 12u);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Only the start is compared, since the rest is the network error's own text. A failed request
    // does not cut the try short: the tabs are still looked at five times.
    EXPECT_THAT(lines[2 * attempt - 1],
                HasSubstr(fmt::format("    open-welcome via POST /demo/run (try {}/5) → request error: ", attempt)));
    EXPECT_EQ(lines[2 * attempt], fmt::format("  … 'Welcome' tab not visible yet after try {}/5", attempt));
  }
  EXPECT_EQ(lines.back(),
            "  ✗ welcome.html never opened (no 'Welcome' tab after 5 tries). HALTING: this is the gate that stops "
            "false 'done'.");
  EXPECT_EQ(desktop_.count(kLayout + "/tabs"), 1 + 25);  // the sync gate's one look, then 5 × 5
}

TEST_F(OpenWelcome, AFailedGateIsTheStepsFailureAndNothingIsOpened) {
  desktop_.answer("/health", R"({"browser_connected":true,"sse_connections":0})");
  const StepResult result = run_step();
  ASSERT_FALSE(result);
  EXPECT_EQ(lines_of(result.error()).back(), kLiveLinkFailed);
  EXPECT_EQ(desktop_.count("/demo/run"), 0);
  // The layout was never asked for, so the sync gate does not start once the live link gate has
  // failed.
  EXPECT_EQ(desktop_.count(kLayout), 0);
  EXPECT_EQ(logged_steps(), std::set<std::string>{"ensure-sse"});

  // The live link up, the layout never pushed: the sync gate's text.
  desktop_.answer("/health", R"({"browser_connected":true,"sse_connections":1})");
  // A 200 answer without a "root" key does not count, whereas {"root":null} does in the sync test
  // above: the key has to be present, whatever it holds.
  desktop_.answer(kLayout, R"({"error":"no layout yet"})");
  const StepResult unsynced = run_step();
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(lines_of(unsynced.error()).front(), kSyncTitle);
  EXPECT_THAT(lines_of(unsynced.error()).back(), HasSubstr("  ✗ GATE FAILED after ~32s. host[current(root)=false"));
  EXPECT_EQ(desktop_.count("/demo/run"), 0);
  // The recorded events cover both runs, so "ensure-sse" is there from each and "verify-workspace"
  // from the second. "open-welcome" is absent because the step prints no line of its own before
  // its gates have passed.
  EXPECT_EQ(logged_steps(), (std::set<std::string>{"ensure-sse", "verify-workspace"}));
}

TEST_F(OpenWelcome, HaltsWhenTheEditorFallsSilentAfterTheGates) {
  editor_probes_answered_ = 2;  // one probe for each gate
  const StepResult result = open_welcome(steps_, app_);
  ASSERT_FALSE(result);
  EXPECT_THAT(lines_of(result.error()),
              ElementsAre("Opening welcome.html and verifying the 'Welcome' tab actually appears (hard gate).",
                          "  ✗ Editor frontend (:8821) never came up — can't open the Welcome tab. HALTING."));
  EXPECT_EQ(desktop_.count("/demo/run"), 0);
  EXPECT_EQ(emitted("reload-vscode-iframe").size(), 1u);
}

// The real proxy's health answer with no editor page connected: the gate sees the live link down,
// with the proxy's own figures.
using LiveLinkRealProxy = LinkGates;

TEST_F(LiveLinkRealProxy, ReadsTheProxysHealthAnswer) {
  // The proxy's health answer also asks the cloud service: nothing listens on port 1.
  td::test::ScopedEnv cloud("TD_FERRIN_HOST", "127.0.0.1:1");
  // Created after the environment override, so the proxy starts with it in place, and destroyed
  // before the override is undone.
  td::test::ProxyUnderTest proxy;
  ASSERT_NE(proxy.port(), 0);
  use_ports(proxy.port(), desktop_.port());
  const StepResult result = gates_.precheck_live_link(app_);
  ASSERT_FALSE(result);
  // The waiting lines matter here: they appear only when the health answer could be read as JSON,
  // so they show that the gate understands the real proxy's format and did not merely fail to
  // connect.
  EXPECT_THAT(lines_of(result.error()),
              ElementsAre(kLiveLinkTitle, waiting_line(3, "false", 0), waiting_line(6, "false", 0),
                          waiting_line(9, "false", 0), waiting_line(12, "false", 0), waiting_line(15, "false", 0),
                          kLiveLinkFailed));
}

// The three gates against the real layout API in process: the proxy's listener with an editor
// page's event stream open and its layout published. The workspace's velk-cli reads the same API,
// and the demo driver opens the Welcome page by adding its tab through the API, as the editor page
// does when it shows the page.
using GatesRealLayoutApi = OpenWelcome;

TEST_F(GatesRealLayoutApi, PassWithAPageStreamOpenAndItsLayoutPublished) {
  td::test::ScopedEnv cloud("TD_FERRIN_HOST", "127.0.0.1:1");
  td::test::ProxyUnderTest proxy;
  ASSERT_NE(proxy.port(), 0);
  use_ports(proxy.port(), desktop_.port());
  const std::uint16_t port = proxy.port();
  // Captures the port by value because copies of this lambda end up in workspace_ and in desktop_,
  // fixture members that outlive the local proxy. An empty `sub` addresses the layout itself.
  auto api = [port](const std::string& method, const std::string& sub,
                    const std::optional<std::string>& body = std::nullopt) {
    return td::test::raw_call(port, method, kLayout + sub, body);
  };
  td::test::StreamReader page(port, kLayout + "/events", "Origin: tessaren-app://localhost\r\n");
  // Reading the greeting makes sure the proxy has registered the stream before the gates ask for
  // its figures. `page` has to stay in scope until the step is done, since it is the open
  // connection that stands for the editor page.
  ASSERT_THAT(page.next("\"connected\"}\n\n"), HasSubstr("td-local"));
  ASSERT_EQ(api("PUT", "", std::string(R"({"root": {"type": "leaf", "id": "editor", "activeTabIndex": 0, "tabs": [)"
                                       R"({"id": "code", "panelType": "velk/a1b2c3d4-eeee-4000-a000-00000000000e",)"
                                       R"( "panelState": {"displayName": "VS Code"}}]}})"))
                .status,
            200);
  workspace_ = [api](const std::string& command) -> std::expected<std::string, std::string> {
    if (command.find("workspace get") != std::string::npos) return api("GET", "").body;
    if (command.find("workspace tabs") != std::string::npos) return api("GET", "/tabs").body;
    return api("GET", "/probe").body;
  };
  desktop_.answer("/demo/run", [this, api](int) {
    // An answer is given only the request's number, so the action is read from the record, which
    // is written before the answer runs. The last entry is the current request because layout and
    // health traffic goes to the real proxy here.
    if (desktop_.requests().back() == R"(/demo/run {"action":"open-welcome"})") {
      // The tab is added under "displayName", and the check at the end of the test shows that the
      // API's listing returns it in a form the welcome check accepts.
      EXPECT_EQ(api("POST", "/tabs", std::string(R"({"panelType": "web", "displayName": "Welcome"})")).status, 200);
    }
    return std::pair<int, std::string>(200, R"({"ok":true})");
  });

  const StepResult result = run_step();
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(lines_of(*result), Contains("  ✓ VERIFIED: the 'Welcome' tab is open in the workspace."));
  EXPECT_EQ(logged_steps(), (std::set<std::string>{"ensure-sse", "verify-workspace", "open-welcome"}));
  EXPECT_TRUE(welcome_tab_listed(api("GET", "/tabs").body));
}

}  // namespace
}  // namespace td::setup
