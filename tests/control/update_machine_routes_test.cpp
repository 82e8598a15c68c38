// The migration-consent and update routes and the workspace machine's status, wedge and wake
// routes over real HTTP against this build's route table; the machine's list comes from a
// stand-in machinectl and a stand-in root helper.

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/ai.h"
#include "base/dirs.h"
#include "base/port_config.h"
#include "control/dispatch_harness.h"
#include "control/machine_status_routes.h"
#include "core/health/health.h"

namespace {

using nlohmann::json;
using td::test::DispatchHarness;
namespace fs = std::filesystem;

// Sends requests through one DispatchHarness that the suite's tests share, and compares the JSON
// answers either whole or field by field. State that outlives a request (pending migration,
// approval, nag record, updater status file) is reset in SetUp, so no test depends on what an
// earlier one left there. Tests that check logging save the log's length before a request and
// search the text after it, so older lines cannot satisfy them. Environment variables, the list of
// busy turns and the runtime ports are replaced for part of a test. The machine tests put a script
// folder at the front of PATH and rewrite the helper between requests to choose what the status
// routes see.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // not survive setenv. Passing nullopt removes the variable, which is different from setting it
  // to an empty string.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
  }
  // A variable that did not exist before is removed again, not left behind empty.
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  // Empty means the variable was not set at construction; a variable set to "" is kept as an empty
  // string.
  std::optional<std::string> old_;
};

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a request on the next line reads the complete text.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

class UpdateMachineRoutes : public ::testing::Test {
 protected:
  // Built once and kept in a static pointer, because gtest makes a new fixture object for each
  // test.
  static void SetUpTestSuite() { harness_ = new DispatchHarness(); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override {
    td::health::clear_pending_migration();
    td::health::set_migration_approval(false);
    td::health::migration_nag_clear();
    // Removing a file that is not there is no error, so this also works when no test has written a
    // status yet.
    fs::remove(td::base::config_dir() / "updater-status.json");
  }
  static DispatchHarness& http() { return *harness_; }
  // The start is clamped to the log's size because substr throws when it lies past the end; a mark
  // beyond the end gives an empty string.
  static std::string log_since(size_t at) { return td::test::log_text().substr(std::min(at, td::test::log_text().size())); }

  static DispatchHarness* harness_;
};
DispatchHarness* UpdateMachineRoutes::harness_ = nullptr;

TEST_F(UpdateMachineRoutes, ApprovalIsOneShotAndNamesWhatIsPending) {
  size_t at = td::test::log_text().size();
  // SetUp cleared the pending migration, so approval is accepted with nothing waiting: the answer
  // carries null and the log line says None.
  json approved = http().post("/workspace/migration/approve").json();
  EXPECT_EQ(approved, (json{{"ok", true},
                            {"approved", true},
                            {"pending", nullptr},
                            {"_hints",
                             {{"note", "One-shot. Now trigger /container-restart (or Start) to run the migration."},
                              {"related", {"/container-restart", "/container-status"}}}}}));
  EXPECT_NE(log_since(at).find("[control] workspace migration APPROVED by user (pending: None), next start may migrate"),
            std::string::npos);
  json declined = http().post("/workspace/migration/decline").json();
  EXPECT_EQ(declined, (json{{"ok", true}, {"approved", false}}));
  // The approval given above must not survive the decline, so there is nothing left to take.
  EXPECT_FALSE(td::health::take_migration_approval());

  td::health::set_pending_migration("v31-full", "v32-full");
  at = td::test::log_text().size();
  approved = http().post("/workspace/migration/approve").json();
  // With a migration recorded, the same route names both versions: installed v31-full and expected
  // v32-full.
  EXPECT_EQ(approved["pending"], (json{{"installed", "v31-full"}, {"expected", "v32-full"}}));
  EXPECT_NE(log_since(at).find("(pending: Some((\"v31-full\", \"v32-full\"))), next start may migrate"),
            std::string::npos)
      << log_since(at);
  // Taking the approval also uses it up: the first call returns true and the second false, so one
  // consent cannot cover two starts.
  EXPECT_TRUE(td::health::take_migration_approval());
  EXPECT_FALSE(td::health::take_migration_approval());
}

TEST_F(UpdateMachineRoutes, TheConsentCardsAnswersNeedTheTargetVersion) {
  for (const std::string path : {"/migration/approved", "/migration/dismissed"}) {
    // Wrong type, empty string, missing key, an array, unparsable text and no body at all must get
    // the same answer, so a parse failure is not reported differently from a bad value.
    for (const std::string body : {R"({"expected": 5})", R"({"expected": ""})", "{}", "[]", "not json", ""}) {
      EXPECT_EQ(http().post(path, body).json(),
                (json{{"ok", false}, {"error", "expected (the target image version) is required"}}))
          << path << " " << body;
    }
  }
  // The twelve refused requests must leave no record on disk, and so the count of dismissals below
  // starts at 1.
  EXPECT_FALSE(fs::exists(td::base::config_dir() / "migration-nag.json"));

  json dismissed = http().post("/migration/dismissed", R"({"expected":"v99"})").json();
  EXPECT_EQ(dismissed["ok"], true);
  EXPECT_EQ(dismissed["state"]["dismissals"], 1);
  // Dismissals add up per request for the same version: 1 after the first, 2 after this one.
  EXPECT_EQ(http().post("/migration/dismissed", R"({"expected":"v99"})").json()["state"]["dismissals"], 2);
  json approved = http().post("/migration/approved", R"({"expected":"v99"})").json();
  EXPECT_EQ(approved["ok"], true);
  EXPECT_TRUE(approved["state"].is_object()) << approved;
  // The route must return the same state that the health module computes for v99, not a summary of
  // its own.
  EXPECT_EQ(approved["state"], td::health::migration_nag_state("v99", td::base::system_clock()));
}

TEST_F(UpdateMachineRoutes, TheEventRoutesAnswerAtOnceWithTheirNotes) {
  struct Case {
    std::string path;
    json answer;
  };
  const std::vector<Case> cases = {
      {"/updater/check",
       {{"ok", true},
        {"triggered", true},
        {"_hints",
         {{"note",
           "Runs the same check the supervisor runs every 4h, then background-stages any update found. Poll GET "
           "/updater/status; update_available tells you the outcome."},
          {"related", {"/updater/status", "/updater/install"}}}}}},
      {"/updater/show-banner",
       {{"ok", true},
        {"requested", true},
        {"_hints",
         {{"note",
           "Clears the banner's per-version dismissal in the main window so an available update is visible again. "
           "No-op when no update is available."},
          {"related", {"/updater/status", "/updater/check"}}}}}},
      {"/workspace/check-updates",
       {{"ok", true},
        {"triggered", true},
        {"_hints",
         {{"note",
           "Compares the on-disk code-server version to the last-ACTIVATED one; if newer, the editor shows the 'reload "
           "to apply' banner. (Workspace tooling updates are separate: run `velk-wiki pkg update` in the workspace.) "
           "Async: watch the log for [wsl-updates]."},
          {"related", {"/workspace/apply-updates"}}}}}},
      {"/workspace/apply-updates?confirm=1",
       {{"ok", true},
        {"triggered", true},
        {"_hints",
         {{"note",
           "Activates a self-updated code-server: restarts it, reloads the editor iframe, and records the now-running "
           "version so the banner clears. Backs the banner's Reload button."},
          {"related", {"/workspace/check-updates", "/reload-vscode"}}}}}},
  };
  for (const auto& c : cases) {
    // Kept non-const on purpose of the lookup below: operator[] on a missing key yields null, so
    // an absent member shows up as a failed comparison with its path and key.
    json answer = http().post(c.path).json();
    // The front door may add its own safety members; the route's are these.
    for (const auto& [key, value] : c.answer.items()) EXPECT_EQ(answer[key], value) << c.path << " " << key;
  }
}

TEST_F(UpdateMachineRoutes, TheUpdaterStatusIsTheStatusFileOrTheNoCheckNote) {
  const json none = {{"ok", true},
                     {"updater", nullptr},
                     {"_hints",
                      {{"note",
                        "No update check has run yet (the supervisor checks ~20s after launch, then every 4h). Try "
                        "again shortly."},
                       {"related", {"/updater/install"}}}}};
  EXPECT_EQ(http().get("/updater/status").json(), none);
  // The JSON is cut off in the middle, like a file caught half written. It must count as no check
  // yet, not as an error.
  write(td::base::config_dir() / "updater-status.json", "{\"current_version\": ");
  EXPECT_EQ(http().get("/updater/status").json(), none);
  const json status = {{"current_version", "1.2.0"}, {"latest_version", "1.3.0"}, {"update_available", true},
                       {"staged", false}, {"last_check_at", 1700000000}};
  write(td::base::config_dir() / "updater-status.json", status.dump(2));
  json answer = http().get("/updater/status").json();
  EXPECT_EQ(answer["ok"], true);
  // The file's content is passed through unchanged under "updater", including members the route
  // has no use for.
  EXPECT_EQ(answer["updater"], status);
  // Two plain strings in braces make a JSON array here, not a key and its value.
  EXPECT_EQ(answer["_hints"]["related"], (json{"/updater/install", "/buildinfo"}));
}

TEST_F(UpdateMachineRoutes, InstallWaitsForAgentsMidTurnUnlessForced) {
  // Runs before the busy list is replaced, so with no turn reported the install goes ahead without
  // force.
  EXPECT_EQ(http().post("/updater/install?confirm=1", "{}").json()["triggered"], true);

  // Reports one turn in progress; the route puts "AI thread mid-turn: " before the entry, which
  // gives the text expected in the answer and the log.
  td::base::ScopedInstall<td::ai::BusyTurns> busy(td::ai::busy_turns(), td::ai::BusyTurns{.list = [] {
    return std::vector<std::string>{"claude 1234abcd"};
  }});
  // Force counts only as the JSON boolean true inside an object. The string "true", the number 1
  // and the array [true] are therefore deferred just like an empty object.
  for (const std::string body : {"{}", R"({"force": "true"})", R"({"force": 1})", "[true]"}) {
    // Marked anew in each round, so every body has to produce its own refusal line.
    const size_t at = td::test::log_text().size();
    json deferred = http().post("/updater/install?confirm=1", body).json();
    EXPECT_EQ(deferred["ok"], false) << body;
    EXPECT_EQ(deferred["deferred"], true);
    // Braces around one string make an array with one element, which is the shape the route
    // returns.
    EXPECT_EQ(deferred["busy"], (json{"AI thread mid-turn: claude 1234abcd"}));
    EXPECT_EQ(deferred["error"],
              "not relaunching now: work is running in this Tessaren. Try again when it is idle, or pass force:true if "
              "the person agreed.");
    EXPECT_NE(log_since(at).find("[updater] install refused: AI thread mid-turn: claude 1234abcd (pass force:true to "
                                 "relaunch anyway)"),
              std::string::npos);
  }
  const size_t at = td::test::log_text().size();
  // The turn is still reported as running; the real boolean overrides it, and the log records what
  // was overridden.
  json forced = http().post("/updater/install?confirm=1", R"({"force": true})").json();
  EXPECT_EQ(forced["triggered"], true);
  EXPECT_NE(log_since(at).find("[updater] install forced over running work: AI thread mid-turn: claude 1234abcd"),
            std::string::npos);
}

TEST_F(UpdateMachineRoutes, TheCompatibilityRoutesChangeNothing) {
  EXPECT_EQ(http().get("/wsl/gui").json(),
            (json{{"ok", true},
                  {"enabled", false},
                  {"configured", nullptr},
                  {"_hints",
                   {{"note", "Not used on Linux: the workspace machine has no GUI-apps setting to change."},
                    {"related", {"/container-restart", "/wsl/status"}}}}}));
  // As with force, a string or a number is not taken for a boolean, and a missing key is not read
  // as false.
  for (const std::string body : {R"({"enabled": "true"})", "{}", R"({"enabled": 1})", ""}) {
    EXPECT_EQ(http().post("/wsl/gui", body).json(),
              (json{{"ok", false}, {"error", R"(body must be {"enabled": true|false})"}}))
        << body;
  }
  // A valid body gets past the check above and then stops at the absent USERPROFILE, so the two
  // errors show which stage refused.
  EXPECT_EQ(http().post("/wsl/gui", R"({"enabled": true})").json(), (json{{"ok", false}, {"error", "no USERPROFILE"}}));
  EXPECT_EQ(http().post("/wsl/wedge-repair").json()["error"], "not available on Linux");

  const size_t at = td::test::log_text().size();
  // The confirm parameter does not open this route: it still answers 410 and points to the reset
  // that replaces it.
  auto refused = http().post("/wsl/unregister?confirm=1");
  EXPECT_EQ(refused.status, 410);
  json body = refused.json();
  EXPECT_EQ(body["deprecated"], true);
  EXPECT_EQ(body["refused"], true);
  EXPECT_EQ(body["use_instead"], "/setup/panel/run-virgin-reset");
  // Compares just the beginning, so the rest of the explanation can be reworded without breaking
  // the test.
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("Refused: removing the workspace machine destroys"));
  EXPECT_NE(log_since(at).find("[control] REFUSED /wsl/unregister (deprecated headless destructive op)"),
            std::string::npos);
}

// No module watches for wake-ups on this desktop: the routes say so, and a configuration has
// nothing to change.
TEST_F(UpdateMachineRoutes, WakeRoutesAnswerThatNoWatcherIsRegistered) {
  EXPECT_EQ(http().get("/wake/status").json(),
            (json{{"note", "no wake events this session"}, {"ok", true}, {"wake", nullptr}}));
  EXPECT_EQ(http().post("/wake/simulate").json()["error"],
            "wake watcher not registered (not available on this build, or startup incomplete)");
  EXPECT_EQ(http().post("/wake/preview").json()["error"],
            "wake preview not registered (not available on this build, or startup incomplete)");
  EXPECT_EQ(http().post("/wake/preview/hide").json(), (json{{"ok", false}, {"error", "wake preview not registered"}}));
  EXPECT_EQ(http().post("/wake/config", R"({"heal_enabled": true})").json(), (json{{"ok", true}}));
  // Values of the wrong type and a mixed features object get the same plain ok as a well-formed
  // setting.
  EXPECT_EQ(http().post("/wake/config",
                        R"({"heal_enabled": "yes", "restart_enabled": false, "features": {"z": true, "a": "on", "b": false}})")
                .json(),
            (json{{"ok", true}}));
}

TEST(MachineListing, NamesTheMachineAndItsStateOnOneLine) {
  struct Case {
    std::string listing;
    bool registered, running;
  };
  // The fourth listing guards against reading the state from the wrong row: "other" is Running
  // while Velk-Workspace is Stopped, so the result is registered but not running. That row also
  // lacks the leading star, which must make no difference. A header alone and an empty text both
  // mean not registered.
  for (const auto& c : std::vector<Case>{
           {"  NAME              STATE           VERSION\n", false, false},
           {"  NAME              STATE           VERSION\n* Velk-Workspace    Stopped         2\n", true, false},
           {"  NAME              STATE           VERSION\n* Velk-Workspace    Running         2\n", true, true},
           {"  other    Running  2\n  Velk-Workspace  Stopped  2\n", true, false},
           {"", false, false},
       }) {
    const auto seen = td::control::routes::read_machine_listing(c.listing);
    EXPECT_EQ(seen.registered, c.registered) << c.listing;
    EXPECT_EQ(seen.running, c.running) << c.listing;
  }
}

// A folder on PATH with the stand-in machinectl, and a stand-in root helper.
class MachineTools {
 public:
  MachineTools() {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/td-machine-tools-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    // The link carries the real tool's name, because a lookup through PATH goes by name.
    fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-machinectl", dir_ / "machinectl");
    // The folder comes first so that its machinectl wins over an installed one. The old PATH stays
    // behind it, since scripts still need ordinary commands such as sleep.
    path_.emplace("PATH", dir_.string() + ":" + ::getenv("PATH"));
    helper_path_.emplace("TESSAREN_WSL_HELPER", (dir_ / "helper").string());
    // Starts with a helper that succeeds and prints nothing, until a test supplies another body.
    helper("exit 0");
  }
  // Members are destroyed after this body has run, so both variables are reset by hand first;
  // otherwise they would still point into the folder while it is being deleted.
  ~MachineTools() {
    path_.reset();
    helper_path_.reset();
    fs::remove_all(dir_);
  }
  // Replaces the whole script, so the next request sees the new behaviour. The execute permission
  // has to be set because a newly written file does not have it.
  void helper(const std::string& body) {
    write(dir_ / "helper", "#!/bin/bash\n" + body + "\n");
    fs::permissions(dir_ / "helper", fs::perms::owner_all);
  }

 private:
  fs::path dir_;
  // Held as optionals so the destructor can end them early, before the folder goes.
  std::optional<ScopedEnv> path_, helper_path_;
};

TEST_F(UpdateMachineRoutes, TheStatusReadsTheMachineListAndTriesTheEditorsPort) {
  MachineTools tools;
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens from construction on, and the
  // kernel completes connections into its backlog, so a connection attempt succeeds although
  // accept is never called.
  boost::asio::ip::tcp::acceptor editor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  td::base::PortConfig ports = td::base::get_runtime_ports();
  const td::base::PortConfig before = ports;
  // The status route tries this port, so it has to be the one the listener above received.
  ports.code_server = editor.local_endpoint().port();
  td::base::set_runtime_ports(ports);

  {
    ScopedEnv mode("FAKE_MACHINECTL_MODE", std::nullopt);
    ScopedEnv image("FAKE_MACHINE_IMAGE", "Velk-Workspace");
    ScopedEnv state("FAKE_MACHINE_STATE", "running");
    json status = http().get("/wsl/status").json();
    EXPECT_EQ(status["distro"], "Velk-Workspace");
    EXPECT_EQ(status["registered"], true);
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["code_server_port"], ports.code_server);
    EXPECT_EQ(status["host_reachable"], true);

    json wedge = http().get("/wsl/wedge").json();
    EXPECT_EQ(wedge["wedged"], false);
    EXPECT_EQ(wedge["probe"], "answering");
    EXPECT_EQ(wedge["stuck_wsl_processes"], 0);
    EXPECT_EQ(wedge["repair_running"], false);
    EXPECT_TRUE(wedge["repair_result"].is_null());
    EXPECT_EQ(wedge["repair_log"], json::array());
  }
  // From here on connections to the port are refused, which turns host_reachable to false below.
  editor.close();
  {
    // No machine manager: the helper's own list answers; the port is closed now.
    ScopedEnv mode("FAKE_MACHINECTL_MODE", "nobus");
    // The doubled backslashes reach the shell as \n, and its printf turns them into line breaks.
    tools.helper("printf '  NAME  STATE  VERSION\\n* Velk-Workspace  Stopped  2\\n'");
    json status = http().get("/wsl/status").json();
    EXPECT_EQ(status["registered"], true);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["host_reachable"], false);
    // With both sources failing, the route still answers ok and reports the machine as not
    // registered.
    tools.helper("exit 1");
    status = http().get("/wsl/status").json();
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["registered"], false);

    // A helper that hangs: the probe gives up after its limit.
    tools.helper("sleep 30");
    auto probe = td::health::wsl_plane_probe(1);
    // Asserted, not expected, because error() may be read only when there is no value.
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error(), "the workspace helper did not answer for 1s");
    // Emits a zero byte and the byte 0xFF, which is not valid UTF-8. The probe must drop the
    // first, joining "list" and "ed", and replace the second with U+FFFD, the three bytes EF BF
    // BD.
    tools.helper("printf 'list\\0ed\\xff\\n'");
    auto listed = td::health::wsl_plane_probe(1);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, "listed\xEF\xBF\xBD\n");
  }
  // The ports belong to the whole process, so the saved set goes back for later tests.
  td::base::set_runtime_ports(before);
}

}  // namespace
