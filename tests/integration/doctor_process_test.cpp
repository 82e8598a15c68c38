// The catalogue, the named diagnostics and the Doctor in the running program, with no workspace
// machine: a root helper that records its calls and fails them, machinectl answering like a host
// without a machine manager, nothing on code-server's port and clock references that nobody
// serves.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"
#include "program_log.h"
#include "support/requirement.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::announced_control_port;
using td::testing_support::free_port;
using td::testing_support::program_log;
using td::testing_support::read_text;

constexpr const char* kCatalogueOrder[] = {
    "wsl-plane",        "workspace",   "api-key",        "env-vars", "velk-cli", "velk-cli-api", "sse",
    "webview",          "code-server", "extensions",     "claude-installed", "claude-auth", "codex-terminal",
    "skills",           "relay",       "ports",          "identity", "velk-bridge", "velk-bridge-direct", "clock"};

// Compared with a whole line of the call log, so another argument order or a third service no
// longer counts as the restart.
const std::string kRestartCall = "-d Velk-Workspace -u root -- systemctl restart code-server.service velk-relay.service";

// The temporary stream closes at the end of its statement, so the text is on disk before the mode
// changes. The mode is replaced, not extended: an executable file ends up as 0700.
void write(const fs::path& path, const std::string& text, bool executable = false) {
  std::ofstream(path) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none, so the
// size equals the number of logged calls.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DoctorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    const fs::path bin = home_.root() / "bin";
    const fs::path helper = home_.root() / "helper";
    fs::create_directories(bin);
    // All of this has to exist before the program is launched below, which gets the paths through
    // its environment.
    fs::create_directories(helper);
    fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-machinectl", bin / "machinectl");
    write(bin / "timedatectl", "#!/bin/sh\necho NTP=yes\necho NTPSynchronized=yes\n", true);
    fs::copy_file(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-workspace-helper", helper / "tessaren-workspace");
    write(helper / "response", "exit 1\n");
    calls_ = helper / "calls.log";
    // The clock's references lead nowhere.
    write(home_.config() / "wiki.json", fmt::format(R"({{"base": "https://127.0.0.1:{}"}})", free_port()));
    write(home_.config() / "cloud.json", fmt::format(R"({{"api_base": "https://127.0.0.1:{}"}})", free_port()));
    // The test's own folder comes first in PATH, so its machinectl and timedatectl are found
    // before the system's; the rest stays for the other commands.
    const char* path = std::getenv("PATH");
    app_.emplace(home_, std::vector<std::string>{},
                 std::map<std::string, std::string>{{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                                    {"FAKE_MACHINECTL_MODE", "nobus"},
                                                    {"TESSAREN_WSL_HELPER", (helper / "tessaren-workspace").string()}},
                 TD_APP_BINARY);
    port_ = announced_control_port(home_);
    // A fatal failure in SetUp keeps the test body from running, so no test sends requests to port
    // 0.
    ASSERT_GT(port_, 0) << program_log(home_);
  }

  // Uses EXPECT because ASSERT needs a function returning void. Without a response it yields null,
  // and a body that is not JSON yields a discarded value instead of an exception; the caller's
  // comparisons then run on that.
  json call(const std::string& method, const std::string& path, const std::string& body = {}) {
    td::net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    request.body = body;
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    request.timeout = std::chrono::minutes(4);
    const auto response = td::net::fetch(request);
    EXPECT_TRUE(response) << path << ": " << (response ? "" : response.error());
    if (!response) return nullptr;
    EXPECT_EQ(response->status, 200) << path << ": " << response->body;
    return json::parse(response->body, nullptr, false);
  }

  std::vector<std::string> calls() const { return lines_of(read_text(calls_)); }

  // Members are destroyed in reverse order, so app_ goes before home_, whose folders the program
  // was started on.
  AppHome home_;
  fs::path calls_;
  std::optional<AppProcess> app_;
  int port_ = 0;
};

TEST_F(DoctorProcess, NamedDiagnosticsAnswerByTheirExactIds) {
  // The named ids differ from the catalogue's: velk-bridge is an entry of the full run but unknown
  // here, where velk-bridge-cli stands instead. An unknown name still answers 200, which call()
  // checks.
  const json refused = call("GET", "/diagnostics/velk-bridge");
  EXPECT_EQ(refused, (json{{"available",
                            {"workspace", "api-key", "env-vars", "velk-cli", "velk-cli-api", "sse", "webview",
                             "code-server", "extensions", "claude-installed", "claude-auth", "skills", "relay", "ports",
                             "identity", "velk-bridge-cli", "clock"}},
                           {"error", "Unknown diagnostic: velk-bridge"}}));
  // docker is accepted as another name for the workspace check, and the answer carries the
  // workspace id.
  const json docker = call("GET", "/diagnostics/docker");
  EXPECT_EQ(docker["check"], "workspace") << docker.dump();
  EXPECT_EQ(docker["details"], (json{{"distro", "Velk-Workspace"}, {"runtime", "nspawn"}}));
  // %61 is an encoded "a", yet the name is matched and echoed undecoded, so this is not relay.
  EXPECT_EQ(call("GET", "/diagnostics/rel%61y")["error"], "Unknown diagnostic: rel%61y");

  const json all = call("GET", "/diagnostics/all");
  // Fatal, because the loop below indexes up to the catalogue's length.
  ASSERT_EQ(all["checks"].size(), std::size(kCatalogueOrder)) << all.dump();
  for (std::size_t i = 0; i < std::size(kCatalogueOrder); ++i) EXPECT_EQ(all["checks"][i]["check"], kCatalogueOrder[i]);
  EXPECT_EQ(all["total"], 20);
  // Each check counts as either passed or failed; a third outcome would leave the sum under 20.
  EXPECT_EQ(all["passed"].get<int>() + all["failed"].get<int>(), 20);
  EXPECT_EQ(all["_hints"],
            (json{{"expected", "16/16 checks should pass for a healthy system"},
                  {"if_failures",
                   "Each check has a 'fix' field with remediation steps. Common: workspace (restart the systemd-nspawn "
                   "machine), claude-auth (re-authenticate)"},
                  {"related", {"/diagnostics/<check-name>", "/container-status", "/claude/status", "/wsl/status"}}}));

  // The launch started the checks library's clock watch (long since, by now), not the "not
  // available" fallback; the start log's lists (when a slot still waits at all) do not name it.
  const std::string log = program_log(home_);
  EXPECT_EQ(log.find("clock watch: not available"), std::string::npos) << log;
  EXPECT_EQ(log.find("health.clock_watch"), std::string::npos) << log;
}

TEST_F(DoctorProcess, TheDoctorDiagnosesAndItsFixRestartsOnlyTheServices) {
  const json diagnosis = call("GET", "/doctor");
  EXPECT_EQ(diagnosis["before"]["total"], 20) << diagnosis.dump();
  // The port-integrity entry is appended after the 20 catalogue checks and left out of the total,
  // hence 21 entries beside a total of 20.
  ASSERT_EQ(diagnosis["before"]["checks"].size(), 21u);
  EXPECT_EQ(diagnosis["before"]["checks"][20]["check"], "port-integrity");
  // The expected text depends on the port the program got: on 47084 nothing is added, on 50000 the
  // error ends with "(control API also drifted to 50000)".
  const std::string drift = port_ == 47084 ? "" : fmt::format(" (control API also drifted to {})", port_);
  EXPECT_EQ(diagnosis["before"]["checks"][20]["error"], "code-server is not serving" + drift);
  EXPECT_EQ(diagnosis["after"], nullptr);
  EXPECT_EQ(diagnosis["fix_ran"], false);
  EXPECT_EQ(diagnosis["ok"], false);
  // Only the boolean true starts the fix; the string "yes" gives a plain diagnosis with no
  // "after".
  EXPECT_EQ(call("POST", "/doctor", R"({"fix":"yes"})")["after"], nullptr);

  // Taken just before the fix, so calls logged by the launch and the earlier diagnoses are not
  // examined below.
  const std::size_t before = calls().size();
  const json fixed = call("POST", "/doctor", R"({"fix":true})");
  EXPECT_EQ(fixed["fix_ran"], true) << fixed.dump();
  // The helper fails its calls, so the single action reports a failure; the second diagnosis is
  // made all the same, and a workspace restart is recommended, not carried out.
  ASSERT_EQ(fixed["actions"].size(), 1u) << fixed.dump();
  EXPECT_TRUE(fixed["actions"][0].get<std::string>().starts_with("Restarting code-server and the relay failed"))
      << fixed.dump();
  EXPECT_TRUE(fixed["after"].is_object());
  EXPECT_EQ(fixed["recommend_workspace_restart"], true);

  const std::vector<std::string> all = calls();
  int restarts = 0;
  for (std::size_t i = before; i < all.size(); ++i) {
    // The comparison adds 1 or 0. Other calls may appear, since the diagnosis can use the helper
    // too, but none may contain a word that stops, removes or imports a machine.
    restarts += all[i] == kRestartCall;
    for (const char* stop : {"--terminate", "--shutdown", "--unregister", "--import", "systemctl stop", "poweroff"}) {
      EXPECT_EQ(all[i].find(stop), std::string::npos) << all[i];
    }
  }
  // Exactly one: zero would mean the fix never reached the helper, two that it retried after the
  // failure.
  EXPECT_EQ(restarts, 1) << read_text(calls_);
}

}  // namespace
