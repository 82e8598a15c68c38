// The running program against the cloud stand-in: where the main window lands with and without a
// saved session, a sign-in through an intent that the test approves, and an expired session.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"
#include "program_log.h"
#include "support/fake_cloud.h"
#include "support/requirement.h"

namespace {

using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;

using td::testing_support::program_log;

// The program's log once it holds `want` (or after 30 s).
std::string log_until(const AppHome& home, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string log = program_log(home);
  // The log is read once before the loop, so a line already there returns without a sleep. After
  // the deadline the last text read comes back even without `want`, and the caller's own
  // expectation has to catch that.
  while (log.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = program_log(home);
  }
  return log;
}

// Posts the script to the program's `/eval-in` route with the target `shell` and hands back the
// `value` field of the answer. A failed request, a body that is not JSON and an answer whose `ok`
// is not true all come back as JSON null, as does a script whose value is null, so callers can
// simply ask again.
json eval_in_shell(const std::string& base, const std::string& js) {
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/eval-in";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json{{"target", "shell"}, {"js", js}}.dump();
  request.timeout = std::chrono::seconds(20);
  const auto response = td::net::fetch(request);
  if (!response) return nullptr;
  // With exceptions off, text that does not parse gives a discarded value, which has to be tested
  // before any field is read.
  const auto answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded() || !answer.value("ok", false)) return nullptr;
  return answer.value("value", json());
}

// Polls the main window's page until the script's text holds `want`; the last text.
std::string shell_until(const std::string& base, const std::string& js, const std::string& want) {
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto value = eval_in_shell(base, js);
    // A failed evaluation or a value that is not a string keeps the text of the round before, so a
    // timeout still returns the last page text seen for the failure message.
    last = value.is_string() ? value.get<std::string>() : last;
    if (last.find(want) != std::string::npos) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return last;
}

// One expression, so address, title and text come from the same moment of the page. The main page
// gives a text starting "/index.html | Tessaren", which lets a test check where the window is with
// StartsWith and what it shows with HasSubstr.
constexpr const char* kWhere = "location.pathname + location.search + ' | ' + document.title + ' | ' + document.body.innerText";

class SignInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    std::filesystem::create_directories(home_.config());
    std::ofstream(home_.config() / "cloud.json") << json{{"api_base", cloud_.base_url()}, {"approval_base", cloud_.base_url()}}.dump();
  }
  void start() {
    // The browsers this computer has are the test's own: a default browser that the desktop's
    // query (xdg-settings) names and whose program records its arguments as the desktop's URL
    // opener stand-in does. None of the host's is found, asked or started.
    const std::filesystem::path browsers = home_.browsers();
    // The script ignores its arguments, so every query gets the same desktop entry name. It needs
    // the execute permission set on the next line before the program can run it.
    std::ofstream(browsers / "xdg-settings") << "#!/bin/sh\necho firefox.desktop\n";
    std::filesystem::permissions(browsers / "xdg-settings", std::filesystem::perms::owner_all);
    std::filesystem::create_symlink(TD_SOURCE_DIR "/tests/standins/url-opener/xdg-open", browsers / "firefox");
    app_.emplace(home_, std::vector<std::string>{},
                 std::map<std::string, std::string>{{"TD_TEST_CLOUD_HTTP", "1"},
                                                    {"TD_OPENER_RECORD", opener_record().string()}},
                 TD_APP_BINARY);
    const int port = td::testing_support::announced_control_port(home_);
    ASSERT_GT(port, 0) << program_log(home_);
    base_ = "http://127.0.0.1:" + std::to_string(port);
  }
  std::filesystem::path opener_record() const { return home_.root() / "opener.jsonl"; }
  // The arguments of every call of the URL opener, oldest first.
  std::vector<json> opener_calls() const {
    std::vector<json> calls;
    std::ifstream in(opener_record());
    // One line is one call, a JSON array of its arguments. A line that does not parse still counts
    // as a call, and a record file that does not exist yet gives an empty list.
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line, nullptr, false));
    return calls;
  }
  // Waits for the first call only. After 30 s without one the list comes back empty, so the caller
  // checks the size before it indexes.
  std::vector<json> opener_calls_after_wait() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (opener_calls().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return opener_calls();
  }
  void save(const std::string& name, const std::string& text) { std::ofstream(home_.config() / name) << text; }
  bool exists(const std::string& name) const { return std::filesystem::exists(home_.config() / name); }

  AppHome home_;
  td::test::FakeCloud cloud_{home_.root()};
  std::optional<AppProcess> app_;
  std::string base_;
};

TEST_F(SignInProcess, FreshHomeSignsInThroughAnIntentTheTestApproves) {
  start();
  const std::string where = shell_until(base_, kWhere, "Waiting for you to sign in");
  EXPECT_THAT(where, ::testing::StartsWith("/auth/login?redirect=%2Findex.html | Log In - Tessaren | "))
      << program_log(home_);
  EXPECT_THAT(where, ::testing::HasSubstr("Log in to Tessaren\nYour confirmation code"));
  const json intents = cloud_.get("intents");
  ASSERT_EQ(intents.size(), 1u) << intents.dump();
  const std::string token = intents[0].get<std::string>();

  // The approval address reaches the default browser in a new window, whole, as its own argument.
  const auto calls = opener_calls_after_wait();
  ASSERT_EQ(calls.size(), 1u) << program_log(home_);
  // Two arguments, the flag and the address: the address holds `&` characters and must not have
  // been split or cut at them.
  ASSERT_EQ(calls[0].size(), 2u) << calls[0].dump();
  EXPECT_EQ(calls[0][0], "-new-window");
  const std::string opened = calls[0][1].get<std::string>();
  EXPECT_THAT(opened, ::testing::StartsWith(cloud_.base_url() + "/auth/intent?token=" + token + "&install_id="));
  EXPECT_THAT(opened, ::testing::HasSubstr("&app=linux&app_version="));
  // The route looks for the opened browser window (about 3 s) before it decides on the watch.
  const std::string log = log_until(home_, "[approve] ");
  // The browser got the real token in the address, while the log line for the same opening must
  // show `***` in its place.
  EXPECT_THAT(log, ::testing::HasSubstr("[browser] open-in-profile: " + cloud_.base_url() +
                                        "/auth/intent?token=***&install_id="));
  EXPECT_THAT(log, ::testing::HasSubstr(" in default:Default fresh=true"));
  EXPECT_THAT(log, ::testing::HasSubstr("[approve] assisted sign-in OFF, Velk auto-approve loop NOT armed"));
  EXPECT_EQ(log.find(token), std::string::npos);

  cloud_.hook("approve", {{"token", intents[0]}, {"session_token", "S-NEW"}});
  EXPECT_THAT(shell_until(base_, kWhere, "/index.html | Tessaren"), ::testing::StartsWith("/index.html | Tessaren"))
      << program_log(home_);
  EXPECT_EQ(td::testing_support::read_text(home_.config() / "tessaren-session.txt"), "S-NEW");
  struct stat st{};
  ASSERT_EQ(::stat((home_.config() / "tessaren-session.txt").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The log is read afresh, since `log` above was taken before the approval and could not hold the
  // new session.
  EXPECT_EQ(program_log(home_).find("S-NEW"), std::string::npos);
  // Counted again after the sign-in: finishing it must not have opened a second browser window.
  EXPECT_EQ(opener_calls().size(), 1u);
}

TEST_F(SignInProcess, SavedSessionOpensTheMainPageAndTheAboutDialog) {
  save("tessaren-session.txt", "S1");
  cloud_.hook("session", {{"token", "S1"}, {"user", {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}}});
  start();
  EXPECT_THAT(shell_until(base_, kWhere, "/index.html | Tessaren"), ::testing::StartsWith("/index.html | Tessaren"));
  // One request has to carry the path, the session cookie and the user agent together; matches
  // spread over several requests do not count.
  bool sent = false;
  for (const auto& r : cloud_.requests()) {
    if (r["path"] == "/user" && r["headers"].value("cookie", "") == "session_token=S1" &&
        r["headers"].value("user-agent", "") == "Mozilla/5.0 TessarenDesktop/0.1.0") {
      sent = true;
    }
  }
  EXPECT_TRUE(sent) << cloud_.requests().dump();
  eval_in_shell(base_, "window.dispatchEvent(new Event('show-about')); 1");
  EXPECT_THAT(shell_until(base_, "document.body.innerText", "About Tessaren"), ::testing::HasSubstr("About Tessaren"));
  // The updater's About information fills it.
  EXPECT_THAT(shell_until(base_, "document.body.innerText", "Install path\t"), ::testing::HasSubstr("Channel\tpublic"));
}

// Signed in at start: the running instance's record goes to the user's settings once, under the
// computer's key, and the older key of the same computer is cleared.
TEST_F(SignInProcess, SavedSessionPublishesTheRuntimeRecord) {
  save("tessaren-session.txt", "S1");
  cloud_.hook("session", {{"token", "S1"}, {"user", {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}}});
  start();
  const std::string published = "[runtime-kv] published tessaren.runtime.";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (program_log(home_).find(published) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string log = program_log(home_);
  const auto at = log.find(published);
  ASSERT_NE(at, std::string::npos) << log;
  // "[runtime-kv] published <key> (control=...": the key as the program made it.
  const auto key_at = at + std::string("[runtime-kv] published ").size();
  const std::string key = log.substr(key_at, log.find(' ', key_at) - key_at);
  std::vector<json> patches;
  for (const auto& r : cloud_.requests()) {
    if (r["method"] == "PATCH" && r["path"] == "/user/tessaren/settings") {
      patches.push_back(json::parse(r["body"].get<std::string>(), nullptr, false));
      EXPECT_EQ(r["headers"].value("cookie", ""), "session_token=S1");
    }
  }
  ASSERT_EQ(patches.size(), 2u) << cloud_.requests().dump();
  EXPECT_EQ(patches[0]["key"], key);
  // The setting's value is itself JSON text inside a JSON string, hence a second parse after that
  // of the request body.
  const json record = json::parse(patches[0]["value"].get<std::string>(), nullptr, false);
  EXPECT_EQ(record["control"], std::stoi(base_.substr(base_.rfind(':') + 1)));
  EXPECT_TRUE(patches[1]["value"].is_null());
  // The older key has the same computer part in another frame: "tessaren.runtime.abc" becomes
  // "desktop.runtime.abc.tessaren".
  EXPECT_EQ(patches[1]["key"], "desktop.runtime." + key.substr(std::string("tessaren.runtime.").size()) + ".tessaren");
  EXPECT_EQ(log.find("S1\n"), std::string::npos);
}

TEST_F(SignInProcess, ExpiredSessionGoesToSignIn) {
  save("tessaren-session.txt", "S-OLD");
  save("replay-session.txt", "S-OLD");
  start();
  EXPECT_THAT(shell_until(base_, kWhere, "/auth/login"), ::testing::StartsWith("/auth/login?redirect=%2Findex.html"));
  EXPECT_FALSE(exists("tessaren-session.txt"));
  EXPECT_TRUE(exists("replay-session.txt"));
  EXPECT_THAT(program_log(home_), ::testing::HasSubstr("[auth] 401: the session we sent is expired, cleared it"));

  // The wait above ends as soon as the address matches, when the page may not have drawn its text
  // yet, so the form's heading gets a wait of its own.
  EXPECT_THAT(shell_until(base_, kWhere, "Log in to Tessaren"), ::testing::HasSubstr("Log in to Tessaren"));
}

}  // namespace
