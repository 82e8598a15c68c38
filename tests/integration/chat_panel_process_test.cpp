// The global chat panel of the real program, signed in to the cloud stand-in and its chat bus: a
// tool request for the user's repositories is answered with the stand-in's repositories, through
// the sign-in proxy; a request to create a repository, once the user allows it, makes the
// repository, its part-library project and its workspace container on the cloud through the same
// proxy and opens the repository's page; the maker's part-library models are listed, a file of
// the part library copied and the 3D layouts listed and loaded, through the same proxy; and the
// voice button records a spoken sample (a recorder program plays the packaged recording "go
// forward ten meters"), the same engine as dictation turns it into text, and the chat sends those
// words as its prompt.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "support/fake_cloud.h"
#include "web/program/page_calls.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::web::program::eventually;
using td::web::program::logs_of;
using td::web::program::page_value;

constexpr const char* kSpokenSample = "/usr/share/pocketsphinx/test/data/goforward.raw";

bool page_true(const std::string& base, const std::string& js) { return page_value(base, js) == json(true); }

// The first frame the page sent on the bus that matches.
template <class Match>
std::optional<json> sent_frame(const td::test::FakeCloud& cloud, Match match) {
  for (const auto& f : cloud.get("bus-log")) {
    if (f.is_object() && match(f)) return f;
  }
  return std::nullopt;
}

class ChatPanelProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
    cloud_.hook("session", {{"token", "S1"}, {"user", {{"id", "u1"}, {"name", "Ada"}, {"username", "ada"}}}});
    std::ofstream(home_.config() / "cloud.json") << json{{"api_base", cloud_.base_url()}, {"bus_url", cloud_.bus_url()}}.dump();
    std::ofstream(home_.config() / "tessaren-session.txt") << "S1";
    // The microphone (when the spoken sample is there): 1 s of silence, the spoken sample, 3 s of silence, then nothing.
    const fs::path recorder = home_.root() / "recorder";
    std::ofstream(recorder) << "#!/bin/sh\nhead -c 32000 /dev/zero\ncat " << kSpokenSample
                            << "\nhead -c 96000 /dev/zero\nexec sleep 60\n";
    fs::permissions(recorder, fs::perms::owner_all);
    app_.emplace(home_, std::vector<std::string>{},
                 std::map<std::string, std::string>{{"TD_TEST_CLOUD_HTTP", "1"}, {"TD_TEST_RECORDER", recorder.string()}},
                 TD_APP_BINARY);
    const int port = td::testing_support::announced_control_port(home_, std::chrono::seconds(90));
    ASSERT_GT(port, 0);
    base_ = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(eventually([&] { return page_true(base_, "!!document.querySelector('[aria-label=\"Add tab\"]')"); }))
        << logs_of(home_);
    // Ctrl+B then c opens the chat, whose tool then connects to the bus.
    ASSERT_TRUE(page_true(base_, R"JS((() => { document.body.focus();
      window.dispatchEvent(new KeyboardEvent('keydown', {key: 'b', ctrlKey: true, bubbles: true}));
      window.dispatchEvent(new KeyboardEvent('keydown', {key: 'c', bubbles: true})); return true; })())JS"));
    ASSERT_TRUE(eventually([&] { return page_true(base_, "!!document.querySelector('[data-part=global-chat] textarea')"); }))
        << logs_of(home_);
  }

  AppHome home_;
  td::test::FakeCloud cloud_{home_.root()};
  std::optional<AppProcess> app_;
  std::string base_;

  // Sends the AI side's tool request until the page answers it (a page that just connected may
  // not listen yet); its answer frame.
  std::optional<json> ask_tool(const std::string& tool, const json& data) {
    std::optional<json> answer;
    auto asked = std::chrono::steady_clock::time_point{};
    eventually([&] {
      answer = sent_frame(cloud_, [&](const json& f) { return f.value("method", "") == "/tool/response/" + tool; });
      if (answer) return true;
      if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(3) &&
          cloud_.hook("bus-send", {{"method", "/tool/" + tool}, {"data", data}}).value("sent", 0) > 0) {
        asked = std::chrono::steady_clock::now();
      }
      return false;
    });
    return answer;
  }
};

TEST_F(ChatPanelProcess, CreatesTheRepositoryItsProjectAndItsContainerOnTheCloud) {
  EXPECT_EQ(page_value(base_, "document.querySelector('[data-part=global-chat] .td-hint')?.textContent"), "Ctrl+B then c");
  // Once the page answers on the bus, the AI side asks for a repository; the page creates it as asked.
  ASSERT_TRUE(ask_tool("get_repositories", {{"requestId", "q1"}, {"user", "ada"}})) << cloud_.get("bus-log").dump() << logs_of(home_);
  cloud_.hook("bus-send", {{"method", "/tool/create_repository"},
                           {"data", {{"requestId", "c1"}, {"name", "probe"}, {"owner", "ada"},
                                     {"description", "Made by the AI"}, {"private", false}}}});
  std::optional<json> answer;
  ASSERT_TRUE(eventually([&] {
    answer = sent_frame(cloud_, [](const json& f) { return f.value("method", "") == "/tool/response/create_repository"; });
    return answer.has_value();
  })) << cloud_.get("bus-log").dump() << logs_of(home_);
  const json& data = (*answer)["data"];
  EXPECT_EQ(data["success"], true) << data.dump();
  EXPECT_EQ(data["requestId"], "c1");
  EXPECT_EQ(data["steps"], (json{{"repositoryCreated", true}, {"orvaneProjectCreated", true},
                                 {"containerCreated", true}, {"navigationSuccessful", true}}))
      << data.dump();
  EXPECT_EQ(data["warnings"], json::array()) << data.dump();
  EXPECT_EQ(data["navigatedTo"], "/ada/probe");
  EXPECT_EQ(data["message"], "Repository ada/probe created");
  // Each step reached the cloud through the sign-in proxy, with the session, in order.
  std::vector<std::string> reached;
  std::string repo_id;
  json container_body;
  for (const auto& r : cloud_.requests()) {
    const std::string path = r.value("path", "");
    if (r.value("method", "") != "POST" || r["headers"].value("cookie", "").find("session_token=S1") == std::string::npos) {
      continue;
    }
    if (path == "/user/repos" || path == "/api/orvane/create-project" || path == "/api/containers/create") {
      reached.push_back(path);
    }
    if (path == "/api/orvane/create-project") {
      EXPECT_EQ(json::parse(r.value("body", "{}")), (json{{"username", "ada"}, {"projectName", "probe"}}));
    }
    if (path == "/api/containers/create") container_body = json::parse(r.value("body", "{}"));
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"/user/repos", "/api/orvane/create-project", "/api/containers/create"}))
      << cloud_.requests().dump();
  EXPECT_EQ(container_body.value("image_id", ""), "default") << container_body.dump();
  EXPECT_EQ(container_body.value("class", ""), "medium") << container_body.dump();
  EXPECT_TRUE(container_body.value("repo_id", "").starts_with("repo_")) << container_body.dump();
  // The page of the new repository is open.
  EXPECT_TRUE(eventually([&] { return page_true(base_, "location.pathname === '/ada/probe'"); })) << logs_of(home_);
}

TEST_F(ChatPanelProcess, ListsTheMakersModelsAndCopiesAPartLibraryFile) {
  cloud_.hook("library", {{"files", {{"ada/probe/scripts/run.ts", "move(10)\n"}}},
                          {"molecules", {{"velk", {"arm", "gripper"}}}},
                          {"metadata", {{"velk/arm", {{"s3_glb_url", "https://s3.example/molecules/velk/arm/v2/arm.glb"}}}}},
                          {"layouts", {{"ada/Workspace", {{"bench", {{"items", json::array()}}}}}}}});
  // Once the page answers on the bus, the AI side lists the maker's models...
  const auto listed = ask_tool("list_molecules", {{"requestId", "m1"}});
  ASSERT_TRUE(listed) << cloud_.get("bus-log").dump() << logs_of(home_);
  EXPECT_EQ((*listed)["data"]["success"], true) << listed->dump();
  EXPECT_EQ((*listed)["data"]["molecules"],
            (json{{{"name", "arm"}, {"url", "https://s3.example/molecules/velk/arm/v2/arm.glb"}, {"sku", "velk/arm/v2/arm"}},
                  {{"name", "gripper"},
                   {"url", "https://storage.velk.dev/molecules/velk/gripper/latest/gripper.glb"},
                   {"sku", "velk/gripper/latest/gripper"}}}))
      << listed->dump();
  // ...and copies a script into another project.
  cloud_.hook("bus-send", {{"method", "/tool/copy_file"},
                           {"data", {{"requestId", "f1"}, {"sourcePath", "ada/probe/scripts/run.ts"},
                                     {"targetPath", "ada/rig/scripts/run.ts"}}}});
  std::optional<json> copied;
  ASSERT_TRUE(eventually([&] {
    copied = sent_frame(cloud_, [](const json& f) { return f.value("method", "") == "/tool/response/copy_file"; });
    return copied.has_value();
  })) << cloud_.get("bus-log").dump() << logs_of(home_);
  EXPECT_EQ((*copied)["data"]["success"], true) << copied->dump();
  EXPECT_EQ((*copied)["data"]["message"], "File successfully copied from ada/probe/scripts/run.ts to ada/rig/scripts/run.ts");
  EXPECT_EQ(cloud_.get("library")["ada/rig/scripts/run.ts"], "move(10)\n");
  // The 3D layouts of the main page's repository: the user's, named as its workspace.
  const auto layouts = ask_tool("list_layouts", {{"requestId", "l1"}});
  ASSERT_TRUE(layouts) << cloud_.get("bus-log").dump() << logs_of(home_);
  EXPECT_EQ((*layouts)["data"]["layouts"], json::array({"bench"})) << layouts->dump();
  EXPECT_EQ((*layouts)["data"]["repository"], "ada/Workspace") << layouts->dump();
  const auto loaded = ask_tool("load_layout", {{"requestId", "l2"}, {"layoutName", "bench"}});
  ASSERT_TRUE(loaded) << cloud_.get("bus-log").dump() << logs_of(home_);
  EXPECT_EQ((*loaded)["data"]["success"], true) << loaded->dump();
  // The part library was reached through the sign-in proxy, with the session.
  int library_calls = 0;
  for (const auto& r : cloud_.requests()) {
    const std::string path = r.value("path", "");
    if (!path.starts_with("/api/orvane/") && !path.starts_with("/api/editor/")) continue;
    ++library_calls;
    EXPECT_NE(r["headers"].value("cookie", "").find("session_token=S1"), std::string::npos) << r.dump();
  }
  EXPECT_GE(library_calls, 8) << cloud_.requests().dump();
}

TEST_F(ChatPanelProcess, ListsTheCloudsRepositoriesAndSendsTheSpokenWords) {
  if (!fs::exists(kSpokenSample)) GTEST_SKIP() << "needs pocketsphinx-testdata";
  const json repos = json::array({{{"id", "r1"}, {"name", "probe"}, {"full_name", "ada/probe"}},
                                  {{"id", "r2"}, {"name", "rig"}, {"full_name", "ada/rig"}}});
  cloud_.hook("repos", {{"user", "ada"}, {"repos", repos}});
  // The AI side asks for the user's repositories once the page is on the bus (again after 3 s
  // without an answer: a page that just connected may not listen yet).
  std::optional<json> answer;
  auto asked = std::chrono::steady_clock::time_point{};
  ASSERT_TRUE(eventually([&] {
    answer = sent_frame(cloud_, [](const json& f) { return f.value("method", "") == "/tool/response/get_repositories"; });
    if (answer) return true;
    if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(3) &&
        cloud_.hook("bus-send", {{"method", "/tool/get_repositories"}, {"data", {{"requestId", "q1"}, {"user", "ada"}}}})
                .value("sent", 0) > 0) {
      asked = std::chrono::steady_clock::now();
    }
    return false;
  })) << cloud_.get("bus-log").dump() << logs_of(home_);
  EXPECT_EQ((*answer)["type"], "response");
  EXPECT_EQ((*answer)["data"],
            (json{{"success", true}, {"requestId", "q1"}, {"user", "ada"}, {"repositories", repos}, {"count", 2}}));
  // It went through the sign-in proxy, with the session.
  bool with_session = false;
  for (const auto& r : cloud_.requests()) {
    with_session = with_session || (r.value("path", "") == "/users/ada/repos" &&
                                    r["headers"].value("cookie", "").find("session_token=S1") != std::string::npos);
  }
  EXPECT_TRUE(with_session) << cloud_.requests().dump();

  // The voice button: the sample is heard, written into the chat and sent as the prompt.
  ASSERT_TRUE(eventually([&] {
    return page_true(base_, R"JS((() => { const b = document.querySelector('[data-part=global-chat] button.td-voice');
      if (!b || b.title !== 'Dictate a message') return false; b.click(); return true; })())JS");
  })) << logs_of(home_);
  std::optional<json> query;
  ASSERT_TRUE(eventually([&] {
    query = sent_frame(cloud_, [](const json& f) { return f.value("method", "") == "/chat/query"; });
    return query.has_value();
  }, std::chrono::seconds(120))) << cloud_.get("bus-log").dump() << logs_of(home_);
  EXPECT_EQ((*query)["data"]["content"], "go forward ten meters") << query->dump();
  const std::string logs = logs_of(home_);
  EXPECT_NE(logs.find("[voice] listening (pw-record, default source)"), std::string::npos) << logs;
  EXPECT_NE(logs.find("speech heard: true"), std::string::npos) << logs;
  EXPECT_TRUE(eventually([&] { return page_true(base_, "document.querySelector('[data-block-type=user_query]')?.textContent.includes('go forward ten meters')"); }));
}

}  // namespace
