// POST /demo/run over real HTTP against this build's control server, with what the actions reach
// scripted: the body's defaults and its log line, the answer's hints, and the credential wipe's
// proof of intent.

#include "ai/demo/demo_routes.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/demo/demo_calls.h"
#include "base/dirs.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "shell/temp_dir.h"
#include "support/test_clock.h"
#include "workspace/test_runner.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai::demo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Compared as a whole with the answer's `_hints`, so any change to the note's wording or to the
// order of `related` in the route has to be made here too.
const json kHints = {{"note",
                      "Demo toolbar actions, each backed by /eval-in. actions: hide-activitybar, highlight-open, "
                      "highlight-input, highlight-submit, type, submit."},
                     {"related", {"/eval-in", "/targets"}}};

// The complete answer for a name the driver does not know. Tests compare it with `==`, so an extra
// or missing key fails them. The extra braces around the step make `steps` an array of one object,
// and an empty name gives a detail that ends in "unknown action: " with its trailing space.
json unknown(const std::string& action) {
  return json{{"ok", false},
              {"action", action},
              {"steps",
               {{{"step", "error"}, {"endpoint", "-"}, {"ok", false}, {"detail", "unknown action: " + action}}}},
              {"_hints", kHints}};
}

class DemoRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the program's own calls and replaces three of them; the others stay as
    // `program_demo_calls` returned them.
    DemoCalls calls = program_demo_calls(panel_);
    calls.ensure_open = []() -> boost::asio::awaitable<json> { co_return json{{"ok", true}}; };
    // Records the message instead of typing it. The coroutine never suspends while it holds the
    // lock, and the second argument is ignored.
    calls.type_and_submit = [this](std::string text, std::uint64_t) -> boost::asio::awaitable<json> {
      std::lock_guard guard(lock_);
      typed_.push_back(text);
      co_return json{{"ok", true}};
    };
    // Reports no button whichever flag it is given; welcome-payoff still has to answer ok.
    calls.find_auth_button = [](bool) -> boost::asio::awaitable<json> { co_return json{{"button_found", false}}; };
    // Built here and not in a member initializer, because the calls have to be replaced before
    // they are moved in.
    driver_.emplace(DemoDriver::Boundaries{.calls = std::move(calls), .clock = clock_, .panel = panel_, .chats = chats_});
    install_demo_routes(*driver_);
  }

  // The answer without the front door's own safety note.
  json post(std::optional<std::string> body, const std::string& target = "/demo/run", long status = 200) {
    const test::Reply reply = harness_.send("POST", target, std::move(body));
    EXPECT_EQ(reply.status, status) << reply.body;
    json answer = reply.json();
    // Only a 200 answer loses the note. A refusal keeps its `_safety`, which the credential test
    // reads.
    if (status == 200 && answer.is_object()) answer.erase("_safety");
    return answer;
  }

  std::string log() const { return testing_support::read_text(log_path_); }

  // The harness's first use makes the process's own log file; this one, set after it, wins.
  test::DispatchHarness harness_;
  testing_support::TempDir dir_;
  // Members initialize in declaration order, so the directory has to be declared before this path,
  // and the path before the variable that carries it.
  std::filesystem::path log_path_ = dir_.path() / "test.log";
  testing_support::ScopedEnv log_env_{"TD_LOG_PATH", log_path_.string()};
  // Held while a message is recorded and while the recorded ones are compared.
  std::mutex lock_;
  std::vector<std::string> typed_;
  // The welcome payoff's waits pass at once.
  td::test::TestClock clock_;
  ClaudePanel panel_{{.clock = clock_, .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()}};
  ClaudeChats chats_{{.clock = clock_, .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()}};
  // Declared last so that it is destroyed first, while the panel, chats and clock it was given
  // still exist.
  std::optional<DemoDriver> driver_;
};

TEST_F(DemoRoute, ABodyWithoutAnActionTextRunsTheEmptyName) {
  EXPECT_EQ(post(std::nullopt), unknown(""));
  // The newline right after `=` pins the logged name as empty; without it, any action's line would
  // match.
  EXPECT_TRUE(log().find("[demo] action=\n") != std::string::npos) << log();
  EXPECT_EQ(post(R"({"action": 5})"), unknown(""));
  EXPECT_EQ(post(R"({"action": null, "text": "x"})"), unknown(""));
  EXPECT_EQ(post("not json"), unknown(""));
  // An array is valid JSON but has no `action` key, so even a real action name inside it counts as
  // no name.
  EXPECT_EQ(post(R"(["highlight-input"])"), unknown(""));
  // Names are case-sensitive: "Type" is unknown although the hints list "type".
  EXPECT_EQ(post(R"({"action": "Type"})"), unknown("Type"));
  EXPECT_TRUE(log().find("[demo] action=Type\n") != std::string::npos) << log();
}

TEST_F(DemoRoute, TheMessageDefaultsToTheRequestsOwnText) {
  // A missing text and a non-string one (42) both fall back to the default; a string is passed on
  // unchanged.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {R"({"action": "welcome-payoff"})", "who am i and what can i do here?"},
      {R"({"action": "welcome-payoff", "text": 42})", "who am i and what can i do here?"},
      {R"({"action": "welcome-payoff", "text": "hi there"})", "hi there"},
  };
  for (const auto& [body, text] : cases) {
    // The fixture lives through the whole loop, so without this the second case would also see the
    // first case's message.
    typed_.clear();
    const json answer = post(body);
    EXPECT_TRUE(answer["ok"]) << answer.dump();
    EXPECT_EQ(answer["action"], "welcome-payoff");
    EXPECT_EQ(answer["_hints"], kHints);
    std::lock_guard guard(lock_);
    // Comparing the whole vector also proves that each request submits exactly once.
    EXPECT_EQ(typed_, std::vector<std::string>{text});
  }
}

TEST_F(DemoRoute, TheCredentialWipeNeedsTheSameProofAsItsOwnRoute) {
  const auto backup = base::dirs_path("replay-claude-credentials.json");
  std::ofstream(backup) << R"({"claudeAiOauth":{}})";

  // In the last target the parameter is `x` with the value "confirm=1", so a plain search for that
  // text in the query would wrongly accept it.
  for (const std::string target : {"/demo/run", "/demo/run?confirm=0", "/demo/run?x=confirm=1"}) {
    const json refusal = post(R"({"action": "wipe-creds"})", target, 409);
    EXPECT_EQ(refusal["ok"], false);
    EXPECT_EQ(refusal["error"], "confirmation_required");
    const std::string warning = refusal["_safety"]["warning"];
    EXPECT_TRUE(warning.starts_with("STOP. POST /demo/run DESTROYS the user's Claude sign-in")) << warning;
    EXPECT_EQ(refusal["_safety"]["confirm"],
              "ONLY if the user explicitly asked for exactly this, prove intent by re-calling with ?confirm=1: e.g. "
              "POST /demo/run?confirm=1");
  }
  EXPECT_TRUE(std::filesystem::exists(backup));

  // The same test without the network: our page's Origin or a confirming query lets it through;
  // a Referer proves nothing; other actions never ask.
  const auto request = [](std::string target, std::vector<std::pair<std::string, std::string>> headers) {
    net::Request r;
    r.method = "POST";
    r.target = std::move(target);
    for (auto& [name, value] : headers) r.headers.add(name, value);
    return r;
  };
  // A false result means no refusal. The values 1, yes and true all confirm, and the parameter
  // need not come first.
  EXPECT_FALSE(demo_wipe_refusal(request("/demo/run?confirm=1", {}), "wipe-creds"));
  EXPECT_FALSE(demo_wipe_refusal(request("/demo/run?a=b&confirm=yes", {}), "wipe-creds"));
  EXPECT_FALSE(demo_wipe_refusal(request("/demo/run?confirm=true", {}), "wipe-creds"));
  EXPECT_FALSE(demo_wipe_refusal(request("/demo/run", {{"Origin", "tessaren-app://localhost"}}), "wipe-creds"));
  EXPECT_TRUE(demo_wipe_refusal(request("/demo/run", {{"Referer", "tessaren-app://localhost/"}}), "wipe-creds"));
  // An Origin is not enough by itself: this loopback address is a different one and is still
  // refused.
  EXPECT_TRUE(demo_wipe_refusal(request("/demo/run", {{"Origin", "http://127.0.0.1:1420"}}), "wipe-creds"));
  EXPECT_FALSE(demo_wipe_refusal(request("/demo/run", {}), "reinject-claude-creds"));
  // The action name is matched exactly, so a capital letter makes it one that needs no proof.
  EXPECT_FALSE(demo_wipe_refusal(request("/demo/run", {}), "Wipe-creds"));
}

}  // namespace
}  // namespace td::ai::demo
