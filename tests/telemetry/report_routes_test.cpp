// The report routes over real HTTP: the web view's GPU report and a problem report filed on the
// HTTPS wiki stand-in, with secrets planted in the log and the set-up files.

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/dirs.h"
#include "base/slot.h"
#include "cloud/session_files.h"
#include "control/dispatch_harness.h"
#include "telemetry/report/report.h"
#include "core/telemetry/telemetry.h"
#include "workspace/wiki_standin.h"

namespace td::telemetry {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ReportRoutes : public ::testing::Test {
 protected:
  ReportRoutes() {
    report::install_report_routes();
    fs::create_directories(helper_dir_);
    fs::copy_file(TD_SOURCE_DIR "/tests/fixtures/fake-workspace-helper", helper_dir_ / "helper",
                  fs::copy_options::overwrite_existing);
    td::test::spit(helper_dir_ / "response.1", "echo 'tessaren-workspace 1.2'\n");
    td::test::spit(helper_dir_ / "response.2", "printf 'NAME STATE\\nVelk-Workspace Stopped\\n'\n");
  }
  ~ReportRoutes() override {
    std::error_code ec;
    for (const char* name : {"tessaren-session.txt", "telemetry-webview-gpu.json", "wiki.json"})
      fs::remove(base::dirs_path_pub(name), ec);
    fs::remove(base::dirs_path_pub("setup-steps-wsl.json"), ec);
    fs::remove_all(dir_, ec);
  }

  fs::path dir_ = td::test::make_temp_dir();
  fs::path helper_dir_ = dir_ / "helper-dir";
  td::test::ScopedEnv helper_{"TESSAREN_WSL_HELPER", (dir_ / "helper-dir" / "helper").string()};
  base::ScopedInstall<ProblemReporter> reporter_{problem_reporter(), ProblemReporter{.file = std::bind_front(&report::file_problem_report, std::cref(base::system_clock()))}};
  td::test::DispatchHarness harness_;
};

TEST_F(ReportRoutes, TheGpuReportIsTrimmedStoredAndLogged) {
  const auto reply = harness_.post("/telemetry/webview-gpu", R"({"webgl_renderer":"  Mesa  ","webgpu":true})");
  EXPECT_EQ(reply.json(), json({{"ok", true}}));
  EXPECT_EQ(td::test::read_file(base::dirs_path("telemetry-webview-gpu.json")), R"({"webgl_renderer":"Mesa","webgpu":"yes"})");
  EXPECT_TRUE(td::test::wait_for_log("[telemetry] webview renders with 'Mesa', webgpu=true"));
  // Mistyped members are an empty renderer and no WebGPU; a body that is not JSON the same.
  for (const std::string body : {R"({"webgl_renderer":5,"webgpu":"true"})", "not json"}) {
    EXPECT_EQ(harness_.post("/telemetry/webview-gpu", body).json(), json({{"ok", true}})) << body;
    EXPECT_EQ(td::test::read_file(base::dirs_path("telemetry-webview-gpu.json")), R"({"webgl_renderer":"","webgpu":"no"})");
  }
}

TEST_F(ReportRoutes, WithoutASessionNothingIsSent) {
  std::error_code ec;
  fs::remove(cloud::session_file_path(), ec);
  const json reply = harness_.post("/report/problem", R"({"title":"t"})").json();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "not signed in: no session token");
  EXPECT_EQ(reply["_hints"]["related"], json({"/logs/tail", "/diagnostics/all"}));
  EXPECT_NE(reply["_hints"]["note"].get<std::string>().find("Nothing is ever sent anonymously."), std::string::npos);
}

TEST_F(ReportRoutes, TheReportCarriesTheProgramVersionOrUnknown) {
  std::vector<std::string> versions;
  base::ScopedInstall<ProblemReporter> recorder{
      problem_reporter(),
      ProblemReporter{.file = [&versions](const std::string&, const std::string&, const std::string&,
                                          const std::string&, const std::string& version,
                                          std::uint16_t) -> std::expected<json, std::string> {
        versions.push_back(version);
        return json{{"ok", true}};
      }}};
  struct Case {
    std::optional<std::string> variable;
    std::string version;
  };
  const Case cases[] = {{"1.4.2", "1.4.2"}, {std::nullopt, "unknown"}, {std::string("1.4\xff"), "unknown"}};
  for (const Case& c : cases) {
    td::test::ScopedEnv variable("TD_APP_VERSION", c.variable);
    versions.clear();
    EXPECT_EQ(harness_.post("/report/problem", R"({"title":"t"})").json()["ok"], true);
    EXPECT_EQ(versions, std::vector<std::string>{c.version}) << c.variable.value_or("(unset)");
  }
}

TEST_F(ReportRoutes, AReportIsFiledAndNoPlantedSecretReachesTheWiki) {
  workspace::testing::WikiStandIn wiki(dir_ / "wiki");
  td::test::ScopedEnv ca("TD_TEST_CA_BUNDLE", wiki.ca_file().string());
  td::test::spit(base::dirs_path("wiki.json"), json{{"base", wiki.base_url()}}.dump());
  wiki.put("/api/v1/pages/velk/tessaren/attachments", R"({"url":"/files/att-1"})");
  wiki.put("/api/v1/pages/velk/tessaren/discussions", R"({"discussion":{"number":42}})");
  const std::string token = "tok-session-abcdefghijklmnop";
  td::test::spit(cloud::session_file_path(), token + "\n");
  const std::vector<std::string> secrets = {"abcdefghijklmnopqrstuv", "sk-abcdefghijklmnopqrstuvwx",
                                            "alice.smith@example.org", "zyxwvutsrqponm"};
  {
    std::ofstream log(td::test::test_dir() / "test.log", std::ios::app);
    log << "12:00:00 Authorization: Bearer " << secrets[0] << "\n12:00:01 key " << secrets[1] << " mail " << secrets[2]
        << "\n12:00:02 https://x.example/cb?code=" << secrets[3] << "&x=1\n";
  }
  td::test::spit(base::dirs_path_pub("setup-steps-wsl.json"),
                 json{{"note", "Bearer " + secrets[0]}, {"mail", secrets[2]}}.dump());

  const json reply = harness_.post("/report/problem", R"({"title":"  Broken for alice.smith@example.org ","note":"n"})").json();
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["number"], 42);
  EXPECT_EQ(reply["page"], "velk/tessaren");
  EXPECT_EQ(reply["url"], wiki.base_url() + "/velk/tessaren/issues/42");

  const std::string sent = wiki.requests();
  for (const auto& secret : secrets) EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
  EXPECT_NE(sent.find("[redacted]"), std::string::npos);
  // The token travels in the Authorization header of every call and nowhere else.
  std::size_t calls = 0;
  for (const auto& line : workspace::testing::lines(sent)) {
    const json request = json::parse(line);
    EXPECT_EQ(request["authorization"], "Bearer " + token);
    EXPECT_EQ(request["body"].get<std::string>().find(token), std::string::npos);
    ++calls;
  }
  EXPECT_EQ(calls, 4u);  // log tail, diagnostics, the set-up step store, the discussion
  const json discussion = json::parse(json::parse(workspace::testing::lines(sent).back())["body"].get<std::string>());
  EXPECT_EQ(discussion["category"], "general");
  EXPECT_EQ(discussion["title"], "Broken for [redacted]");
  const std::string body = discussion["body"];
  EXPECT_NE(body.find(" (Velk menu).\n\nn\n\nDevice:   (,  GB RAM, ). Workspace runtime: systemd-nspawn.\n\n"), std::string::npos) << body;
  EXPECT_NE(body.find(", [setup-steps-workspace.json](" + wiki.base_url() + "/files/att-1) (setup step log)."), std::string::npos)
      << body;
  EXPECT_EQ(td::test::log_text().find(token), std::string::npos);
}

TEST_F(ReportRoutes, ARefusedDiscussionSaysWhatTheWikiAnswered) {
  workspace::testing::WikiStandIn wiki(dir_ / "wiki");
  td::test::ScopedEnv ca("TD_TEST_CA_BUNDLE", wiki.ca_file().string());
  td::test::spit(base::dirs_path("wiki.json"), json{{"base", wiki.base_url()}}.dump());
  td::test::spit(cloud::session_file_path(), "tok-session-abcdefghijklmnop\n");
  wiki.put("/api/v1/pages/velk/tessaren/attachments", R"({"url":"/files/att-1"})");
  struct Case {
    std::string route;  // the wiki's route that refuses
    std::string status;
    std::string body;
    std::string want;
  };
  // The status is named with its standard phrase, whatever the server wrote after the number: for
  // the issue and for a refused attachment alike.
  const std::string discussions = "/api/v1/pages/velk/tessaren/discussions";
  const std::string attachments = "/api/v1/pages/velk/tessaren/attachments";
  for (const Case& c :
       {Case{discussions, "409", R"({"error":"page is locked"})", "create issue answered 409 Conflict: page is locked"},
        Case{discussions, "460", "not json", "create issue answered 460: "},
        Case{attachments, "409", R"({"error":"page is locked"})",
             "upload tessaren-desktop-tail.log answered 409 Conflict: page is locked"},
        Case{attachments, "460", "not json", "upload tessaren-desktop-tail.log answered 460: "}}) {
    SCOPED_TRACE(c.route + " " + c.status);
    wiki.put(c.route, c.body);
    wiki.put(c.route + ".status", c.status);
    const json reply = harness_.post("/report/problem", R"({"title":"t"})").json();
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], c.want) << reply.dump();
  }
}

TEST_F(ReportRoutes, TheInventoryQueryFillsTheDeviceFacts) {
  // A stand-in "powershell" on PATH answers only the inventory script that asks for every member.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  td::test::spit(bin / "powershell",
                 "#!/bin/sh\n"
                 "[ \"$1 $2 $3\" = '-NoProfile -NonInteractive -Command' ] || exit 1\n"
                 "for word in Win32_ComputerSystem Win32_Processor Win32_OperatingSystem TotalPhysicalMemory "
                 "DisplayVersion 'ConvertTo-Json -Compress'; do\n"
                 "  case \"$4\" in *\"$word\"*) ;; *) exit 1;; esac\n"
                 "done\n"
                 "echo '  {\"manufacturer\":\"Acme\",\"model\":\"Box 7\",\"ram_gb\":15.9,\"cpu_name\":\"Fast CPU\","
                 "\"windows_build\":\"22631\",\"arch\":\"ARM64\"}  '\n");
  fs::permissions(bin / "powershell", fs::perms::owner_all);
  td::test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  td::test::ScopedEnv arch("PROCESSOR_ARCHITECTURE", std::string("AMD64"));
  const json facts = report::report_device_info();
  EXPECT_EQ(facts["manufacturer"], "Acme");
  EXPECT_EQ(facts["model"], "Box 7");
  EXPECT_EQ(facts["ram_gb"], 15.9);
  EXPECT_EQ(facts["cpu_name"], "Fast CPU");
  EXPECT_EQ(facts["windows_build"], "22631");
  // A member of the inventory replaces the one of the same name.
  EXPECT_EQ(facts["arch"], "ARM64");
  EXPECT_EQ(facts["arch_process"], "AMD64");
  EXPECT_EQ(facts["wsl_version"], "tessaren-workspace 1.2");
}

}  // namespace
}  // namespace td::telemetry
