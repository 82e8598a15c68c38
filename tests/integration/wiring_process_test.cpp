// What the running program wires: the slots its start log still names as "not available in this
// build" belong to modules that are truly not built, every module's flag agrees with what is
// installed, the health routes answer the workspace's real health object, and the extension
// gallery has its proxy.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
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
using td::testing_support::program_log;
using td::testing_support::read_text;

// The names after `prefix` on the first log line that holds it ("a, b, c"); none when no line does.
std::set<std::string> logged_list(const std::string& log, const std::string& prefix) {
  std::set<std::string> names;
  const auto at = log.find(prefix);
  if (at == std::string::npos) return names;
  const auto end = log.find('\n', at);
  std::istringstream list(log.substr(at + prefix.size(), end - at - prefix.size()));
  for (std::string name; std::getline(list, name, ',');) {
    const auto first = name.find_first_not_of(' ');
    if (first != std::string::npos) names.insert(name.substr(first));
  }
  return names;
}

// The module folders of the source tree (a folder of src/ with a module.h).
std::vector<std::string> module_folders() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(TD_SOURCE_DIR) / "src")) {
    if (entry.is_directory() && fs::exists(entry.path() / "module.h")) names.push_back(entry.path().filename());
  }
  return names;
}

// The slots a module's unavailable.cpp lists: the parts it says are not built.
std::set<std::string> slots_listed_in(const fs::path& file) {
  static const std::regex listing(R"(TD_LIST_SLOT\((\w+),\s*(\w+)\);)");
  std::set<std::string> names;
  const std::string text = read_text(file);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), listing); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str() + "." + (*it)[2].str());
  }
  return names;
}

class WiringProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    td::testing_support::start_without_machines(home_, app_);
    // The start log's lists are written before the control port is announced.
    port_ = announced_control_port(home_);
    ASSERT_GT(port_, 0) << program_log(home_);
  }

  json get_json(const std::string& path) {
    td::net::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    request.timeout = std::chrono::seconds(30);
    const auto response = td::net::fetch(request);
    EXPECT_TRUE(response) << path << ": " << (response ? "" : response.error());
    if (!response) return nullptr;
    EXPECT_EQ(response->status, 200) << path << ": " << response->body;
    return json::parse(response->body, nullptr, false);
  }

  AppHome home_;
  std::optional<AppProcess> app_;
  int port_ = 0;
};

// Built means reached: a slot still at its "not available" fallback after the start belongs to a
// module flagged as not built, and the flags say what is installed.
TEST_F(WiringProcess, OnlyModulesThatAreNotBuiltAnswerNotAvailable) {
  const std::string log = program_log(home_);
  const std::set<std::string> unbuilt = logged_list(log, "[app] Not available in this build: ");
  const std::set<std::string> waiting = logged_list(log, "[app] Slots not available in this build: ");
  const std::set<std::string> later = logged_list(log, "[app] Slots of parts still to come: ");
  // The AI-thread engine is built: nothing of it says otherwise at start.
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("AI-thread workers: not available")));

  for (const std::string& slot : waiting) {
    const std::string module = slot.substr(0, slot.find('.'));
    EXPECT_TRUE(unbuilt.contains(module))
        << slot << " still answers \"not available\" although its module " << module << " is flagged as built";
  }
  // A part still to come is one of a built module; in a module not built it is just not available.
  for (const std::string& slot : later) {
    const std::string module = slot.substr(0, slot.find('.'));
    EXPECT_FALSE(unbuilt.contains(module))
        << slot << " is marked as a part still to come, but its module " << module << " is not built at all";
  }
  for (const std::string& module : module_folders()) {
    const fs::path stub = fs::path(TD_SOURCE_DIR) / "src" / module / "unavailable.cpp";
    if (!unbuilt.contains(module)) {
      EXPECT_FALSE(fs::exists(stub)) << module << " is flagged as built but still compiles " << stub.string();
      continue;
    }
    EXPECT_TRUE(fs::exists(stub)) << module << " is flagged as not built but has no unavailable.cpp";
    for (const std::string& slot : slots_listed_in(stub)) {
      EXPECT_TRUE(waiting.contains(slot)) << module << " is flagged as not built, but " << slot
                                          << " of its unavailable.cpp has its real part installed";
    }
  }
}

// The browser and link routes answer from their real handlers in the running program: the
// profile list, the last open, the embedding check, and the refusals of an open of a file: address
// and of an injection outside the project folder.
TEST_F(WiringProcess, BrowserAndLinkRoutesAnswerInTheRunningProgram) {
  const json profiles = get_json("/browser-profiles");
  EXPECT_EQ(profiles["ok"], true) << profiles.dump();
  EXPECT_TRUE(profiles["profiles"].is_array());
  EXPECT_EQ(get_json("/browser-picker/last-open")["ok"], true);
  EXPECT_EQ(get_json("/webview-can-embed?url=ftp%3A%2F%2Fexample.com%2F")["reason"], "not-http");
  auto post = [&](const std::string& path, const std::string& body) {
    td::net::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    request.body = body;
    request.headers.add("Content-Type", "application/json");
    request.timeout = std::chrono::seconds(30);
    return td::net::fetch(request);
  };
  const auto opened = post("/open-url", R"({"url":"file:///etc/passwd","direct":true})");
  ASSERT_TRUE(opened);
  EXPECT_EQ(json::parse(opened->body)["error"], "Failed to open: only http and https addresses are opened");
  const auto injected = post("/files/inject", R"({"subdir":"../x","files":[]})");
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->status, 400);
  EXPECT_EQ(json::parse(injected->body)["error"], "invalid subdir '../x'");

  // The web-view proxy of the running program never fetches the control API itself, and even its
  // refusal is sandboxed.
  td::net::HttpRequest proxied;
  proxied.url = "http://127.0.0.1:" + std::to_string(port_) + "/webview-proxy?url=" +
                "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port_) + "%2Fauth-token";
  proxied.timeout = std::chrono::seconds(30);
  const auto refused = td::net::fetch(proxied);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502);
  EXPECT_EQ(refused->body, "proxy fetch failed: address not allowed: port " + std::to_string(port_) +
                               " on this computer is one of Tessaren's own services");
  EXPECT_EQ(refused->headers.get("content-security-policy"), "sandbox");
}

// GET /workspace/health, /container-status and the fallback of /container-stats answer the
// workspace's own health object (here: no workspace machine).
TEST_F(WiringProcess, HealthRoutesAnswerTheWorkspaceHealthObject) {
  const json health = get_json("/workspace/health");
  EXPECT_EQ(health.value("runtime", ""), "nspawn") << health.dump();
  EXPECT_EQ(health.value("distro", ""), "Velk-Workspace") << health.dump();
  EXPECT_TRUE(health.contains("editor_will_load") && health["editor_will_load"].is_boolean()) << health.dump();
  EXPECT_EQ(health.value("distro_registered", true), false) << health.dump();
  EXPECT_FALSE(health.contains("error")) << health.dump();

  const json status = get_json("/container-status");
  EXPECT_EQ(status.value("status", ""), "not-set-up") << status.dump();
  EXPECT_EQ(status["health"].value("distro", ""), "Velk-Workspace") << status.dump();

  const json stats = get_json("/container-stats");
  EXPECT_EQ(stats.value("stats_pending", false), true) << stats.dump();
  EXPECT_EQ(stats["health"].value("distro", ""), "Velk-Workspace") << stats.dump();
  EXPECT_THAT(program_log(home_), ::testing::Not(::testing::HasSubstr("workspace health is not available")));
}

// The front door hands /gallery/ to the gallery proxy the cloud module installs: its preflight is
// answered in the program without a registry.
TEST_F(WiringProcess, TheExtensionGalleryIsServedByItsProxy) {
  td::net::HttpRequest request;
  request.method = "OPTIONS";
  request.url = "http://127.0.0.1:" + std::to_string(port_) + "/gallery/x";
  const auto response = td::net::fetch(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 204) << response->body;
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(response->headers.get("access-control-allow-methods").value_or(""), "GET, POST, OPTIONS");
  EXPECT_EQ(response->headers.get("access-control-max-age").value_or(""), "86400");
}

// The diagnostics in the running program with a root helper that does not answer: the pane memory
// report of the main window's frames, code-server's published port, and the start log that no
// longer names the health and diagnostics modules as not built.
TEST_F(WiringProcess, DiagnosticsRoutesAnswerInTheRunningProgram) {
  const json memory = get_json("/panes/memory");
  EXPECT_EQ(memory.value("ok", false), true) << memory.dump();
  EXPECT_EQ(memory["panes"], json::array()) << memory.dump();
  EXPECT_EQ(memory["warn"], false) << memory.dump();
  EXPECT_EQ(memory["thresholds"],
            (json{{"heapWarnPct", 85}, {"rendererWarnMB", 900}, {"stallWindowSecs", 300}, {"totalWarnMB", 4000}}));

  const json ports = get_json("/container/ports");
  EXPECT_EQ(ports.value("ok", false), true) << ports.dump();
  ASSERT_EQ(ports["ports"].size(), 1u) << ports.dump();
  EXPECT_EQ(ports["ports"][0]["name"], "code-server");
  EXPECT_EQ(ports["ports"][0]["container_port"], 8080);
  EXPECT_TRUE(ports["ports"][0]["host_port"].is_number()) << ports.dump();
  EXPECT_EQ(ports["_hints"]["related"], json({"/ports", "/container-status", "/container/env"})) << ports.dump();

  const std::string log = program_log(home_);
  const std::set<std::string> unbuilt = logged_list(log, "[app] Not available in this build: ");
  EXPECT_FALSE(unbuilt.contains("health")) << log;
  EXPECT_FALSE(unbuilt.contains("diagnostics")) << log;
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("workspace-machine watchdog: not available")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("disk-reclaim resume: not available")));
}

}  // namespace
