#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/dispatch_harness.h"
#include "control/dispatcher.h"
#include "control/manifest_linux.h"
#include "control/route_catalogue.h"
#include "control/safety.h"

namespace {

using td::test::DispatchHarness;

using Pair = std::pair<std::string, std::string>;

// Routes served without a catalogue row: the window pages, the prefix families whose leading
// text is not a row, and a few routes kept out of the manifest.
const std::set<Pair> kServedWithoutRow = {
    {"GET", "/settings-window"},          {"GET", "/ports-window"},
    {"GET", "/profile-window"},           {"GET", "/api-explorer"},
    {"GET", "/_app/"},                    {"GET", "/diagnostics/"},
    {"GET", "/system/care"},              {"POST", "/system/care/"},
    {"GET", "/system/restart-needed"},    {"GET", "/system/restart-needed/pending"},
    {"POST", "/system/restart-needed/later"}, {"POST", "/system/relogin"},
    {"POST", "/system/restart-tessaren"}, {"GET", "/linux/host-check"},
    {"POST", "/linux/host-setup"},        {"GET", "/startup/launch-on-boot"},
    {"GET", "/setup/virgin-probe"},       {"POST", "/setup/step/"},
    {"POST", "/workspace/get"},           {"DELETE", "/browser-picker/prefs/"},
    {"GET", "/cloud/bus"},                {"GET", "/cloud/workcell"},
    {"*", "/agents/"},
};

// Rows the dispatcher does not serve as written: the agent harness's family of every method
// answers "/agents/", and these two exist only with something after their slash.
bool served_elsewhere(const td::control::CatalogueRow& row) {
  return row.path.starts_with("/agents/") || (row.method == "GET" && row.path == "/diagnostics") ||
         (row.method == "POST" && row.path == "/setup/step");
}

std::set<Pair> table_pairs() {
  std::set<Pair> pairs;
  for (const td::control::Route& route : td::control::control_routes().routes()) {
    pairs.emplace(route.every_method ? "*" : std::string(td::control::method_name(route.method)),
                  std::string(route.path));
  }
  return pairs;
}

TEST(RouteCatalogueTest, TheCatalogueAndTheRouteTableDescribeTheSameRoutes) {
  auto catalogue = td::control::route_catalogue();
  EXPECT_EQ(catalogue.size(), 361u);
  std::vector<std::string> categories;  // in the order the explorer shows them, each once
  std::set<Pair> rows;
  for (const auto& row : catalogue) {
    if (categories.empty() || categories.back() != row.category) {
      EXPECT_EQ(std::count(categories.begin(), categories.end(), row.category), 0) << row.category;
      categories.emplace_back(row.category);
    }
    EXPECT_TRUE(rows.emplace(row.method, row.path).second) << row.method << " " << row.path << " listed twice";
    EXPECT_FALSE(row.doc.empty()) << row.method << " " << row.path;
  }
  EXPECT_EQ(categories.size(), 23u);

  std::set<Pair> served = table_pairs();
  EXPECT_TRUE(td::control::control_routes().problems().empty());
  EXPECT_EQ(served.size(), td::control::control_routes().routes().size());
  EXPECT_EQ(served.size(), 368u);
  for (const auto& row : catalogue) {
    Pair pair{std::string(row.method), std::string(row.path)};
    EXPECT_EQ(served.contains(pair), !served_elsewhere(row)) << row.method << " " << row.path;
  }
  for (const Pair& pair : served) {
    EXPECT_TRUE(rows.contains(pair) || kServedWithoutRow.contains(pair)) << pair.first << " " << pair.second;
  }
}

// The lines the API explorer's catalogue shows for the Claude panel's one-call routes, which the
// manifest's curated entries do not replace there.
TEST(RouteCatalogueTest, TheClaudeOneCallRoutesCarryTheirLines) {
  const std::map<std::string, std::string> wanted = {
      {"/claude/new-chat-and-send",
       "Open a fresh conversation, then type a message and (optionally) submit it, one call."},
      {"/claude/remote-control",
       "Turn on Claude Code Remote Control on the panel chat by submitting the /remote-control slash command. "
       "Optional {name} \u2192 /remote-control <name>."},
  };
  std::map<std::string, std::string> found;
  for (const auto& row : td::control::route_catalogue()) {
    if (row.method == "POST" && wanted.contains(std::string(row.path))) found[std::string(row.path)] = row.doc;
  }
  EXPECT_EQ(found, wanted);
}

class Manifest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DispatchHarness http;
    td::test::Reply reply = http.get("/_manifest");
    ASSERT_EQ(reply.status, 200);
    answer_ = new nlohmann::json(reply.json());
  }
  static void TearDownTestSuite() { delete answer_; }

  static const nlohmann::json& answer() { return *answer_; }
  static std::vector<nlohmann::json> entries(const std::string& method, const std::string& path) {
    std::vector<nlohmann::json> found;
    for (const auto& entry : answer()["endpoints"]) {
      if (entry["method"] == method && entry["path"] == path) found.push_back(entry);
    }
    return found;
  }
  static nlohmann::json* answer_;
};
nlohmann::json* Manifest::answer_ = nullptr;

// The whole answer, byte for byte, as the API explorer and the bridge app's verb generator read
// it. The fixture was taken from the running server; a change to a route's documentation, order
// or safety label shows here first.
TEST(ManifestOutput, IsByteIdenticalToTheRecordedAnswer) {
  DispatchHarness http;
  td::test::Reply reply = http.get("/_manifest");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, td::test::read_file(TD_SOURCE_DIR "/tests/fixtures/control/manifest.json"));
}

TEST_F(Manifest, CountsTheEntriesItLists) {
  EXPECT_EQ(answer()["version"], "1.0.0");
  ASSERT_EQ(answer()["endpoints"].size(), 344u);
  EXPECT_TRUE(answer()["_hints"]["note"].get<std::string>().starts_with("Complete route catalog (344 endpoints): "));
  EXPECT_EQ(answer()["_hints"]["related"], (nlohmann::json{"/health", "/api-explorer/open"}));
  EXPECT_TRUE(answer()["_hints"]["safety"].get<std::string>().starts_with("Entries may carry safety: catastrophic"));
}

TEST_F(Manifest, CuratedEntriesComeFirstAndWinOverTheCatalogue) {
  const auto& first = answer()["endpoints"][0];
  EXPECT_EQ(first, (nlohmann::json{{"args", nlohmann::json::object()},
                                   {"description", "Health check (HTTP 200 when TD is up)."},
                                   {"method", "GET"},
                                   {"path", "/health"},
                                   {"visibility", "public"}}));
  auto invoke = entries("POST", "/ui/invoke");
  ASSERT_EQ(invoke.size(), 1u);
  EXPECT_EQ(invoke[0]["args"], (nlohmann::json{{"args", {{"required", false}, {"type", "object"}}},
                                               {"id", {{"required", true}, {"type", "string"}}},
                                               {"timeout_ms", {{"required", false}, {"type", "number"}}}}));
  EXPECT_FALSE(invoke[0].contains("category"));
  EXPECT_EQ(entries("POST", "/eval-in")[0]["args"]["frame"]["type"], "string|number");
  EXPECT_EQ(entries("POST", "/eval")[0]["visibility"], "internal");
}

TEST_F(Manifest, CatalogueEntriesCarryTheirCategory) {
  auto history = entries("GET", "/ai-threads/history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["category"], "AI Threads");
  EXPECT_EQ(history[0]["description"], "Get history (GET /ai-threads/history).");
  EXPECT_EQ(entries("POST", "/ai-threads/hook-event")[0]["description"], "Hook event (POST /ai-threads/hook-event).");

  auto favicon = entries("GET", "/favicon.ico");
  ASSERT_EQ(favicon.size(), 1u);
  EXPECT_EQ(favicon[0]["category"], "Other");
}

TEST_F(Manifest, LinuxWordingAndHiddenRoutes) {
  for (const auto& entry : answer()["endpoints"]) {
    EXPECT_FALSE(entry["path"].get<std::string>().starts_with("/wsl/")) << entry["path"];
  }
  EXPECT_TRUE(entries("POST", "/claude/uia-scan").empty());
  EXPECT_TRUE(entries("POST", "/system/cancel-reboot").empty());
  EXPECT_TRUE(entries("POST", "/workspace/terminal-profile").empty());
  EXPECT_TRUE(entries("GET", "/settings-window").empty());
  EXPECT_TRUE(entries("GET", "/cloud/workcell").empty());
  EXPECT_TRUE(entries("GET", "/diagnostics/").empty());

  auto status = entries("GET", "/recording/native/status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["description"], "Native recording is not available on Linux.");
  EXPECT_EQ(entries("GET", "/_manifest")[0]["description"],
            *td::control::manifest_linux::linux_route_description("GET", "/_manifest"));
}

TEST_F(Manifest, SafetyTiersComeFromTheClassifier) {
  std::size_t labelled = 0;
  for (const auto& entry : answer()["endpoints"]) {
    auto tier = td::control::safety::classify(entry["method"].get<std::string>(), entry["path"].get<std::string>());
    EXPECT_EQ(entry.contains("safety"), tier.has_value()) << entry["path"];
    EXPECT_EQ(entry.contains("safety_note"), tier.has_value()) << entry["path"];
    if (!tier) continue;
    ++labelled;
    EXPECT_EQ(entry["safety"], td::control::safety::label(tier->tier));
    EXPECT_EQ(entry["safety_note"], tier->consequence);
  }
  EXPECT_GT(labelled, 0u);
  auto reboot = entries("POST", "/system/reboot");
  ASSERT_EQ(reboot.size(), 1u);
  EXPECT_EQ(reboot[0]["safety"], "catastrophic");
}

// Every route of the table answers, for real or with its family's not-available answer: never
// the unknown-endpoint 404 nor a server error. (The agent harness says it is not in this build
// with a 404 of its own.)
TEST(EveryRoute, AnswersOverHttp) {
  ::setenv("TD_TEST_API_ENABLED", "1", 1);
  DispatchHarness http;
  for (const td::control::Route& route : td::control::control_routes().routes()) {
    std::string method(td::control::method_name(route.method));
    // The front door activates AI Threads for the whole process on this one; other tests of
    // this program expect it parked.
    if (method == "POST" && route.path == "/ai-threads/activate") continue;
    std::string target = std::string(route.path) + (route.prefix ? "x" : "") + "?confirm=1";
    SCOPED_TRACE(method + " " + target);
    td::test::Reply reply = http.send(method, target, method == "GET" ? std::nullopt : std::optional<std::string>("{}"));
    if (reply.status == 404) {
      EXPECT_TRUE(td::control::is_not_available_answer(reply.json())) << reply.body;
    }
    EXPECT_LT(reply.status, 500);
    if (route.handler.load() == nullptr) {
      EXPECT_EQ(reply.json()["ok"], false);
      EXPECT_TRUE(reply.json()["error"].get<std::string>().ends_with(" is not available in this build"));
    }
  }
  ::unsetenv("TD_TEST_API_ENABLED");
}

}  // namespace
