// Authenticated POST to the wiki stand-in over real loopback HTTPS.

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/wiki/wiki_access.h"
#include "base/appdata_fixture.h"
#include "base/tasks.h"
#include "workspace/wiki_standin.h"

namespace td::ai {
namespace {

using nlohmann::json;

class WikiPost : public td::test::AppDataTest {
 protected:
  WikiPost() : wiki_(root_ / "wiki"), ca_("TD_TEST_CA_BUNDLE", wiki_.ca_file().string()) {
    std::filesystem::create_directories(config());
    // Members are built before this body runs, so access_ already exists when wiki.json is
    // written; the file only has to be there before the first post.
    td::test::spit(config() / "wiki.json", json{{"base", wiki_.base_url()}}.dump());
  }

  std::optional<json> post(const std::string& path, json body) {
    // The coroutine runs on the task executor while get() blocks the test thread, so the path
    // reference stays valid until it ends.
    return boost::asio::co_spawn(base::task_executor(), access_.post(path, std::move(body)),
                                 boost::asio::use_future)
        .get();
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& line : workspace::testing::lines(wiki_.requests())) out.push_back(json::parse(line));
    return out;
  }

  // Declared before ca_, whose initializer asks it for the CA file.
  workspace::testing::WikiStandIn wiki_;
  td::test::ScopedEnv ca_;
  std::atomic<int> key_reads_{0};
  std::string key_file_ = "k3y-value\n";
  // The owner under test, fresh for each case.
  WikiAccess access_{{.key_source = {.exec = [this](const std::string&) {
    ++key_reads_;
    // Reads key_file_ at call time, so a test can change the key between reads.
    return workspace::ExecResult(key_file_);
  }}}};
};

TEST_F(WikiPost, ThePostCarriesTheKeyAndTheBodyAndAnswersTheJson) {
  wiki_.put("/api/me/notifications/read", R"({"ok":true,"marked":2})");
  EXPECT_EQ(post("/api/me/notifications/read", {{"ids", {"n1", "n2"}}}), json({{"marked", 2}, {"ok", true}}));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  // The newline that ends the key file is not part of the key sent.
  EXPECT_EQ(sent[0]["authorization"], "Bearer k3y-value");
  EXPECT_EQ(sent[0]["user_agent"], "tessaren-desktop");
  EXPECT_EQ(sent[0]["content_type"], "application/json");
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), json({{"ids", {"n1", "n2"}}}));
  EXPECT_EQ(log_text().find("k3y-value"), std::string::npos);
}

TEST_F(WikiPost, FailuresGiveNothingAndA401KeepsTheKey) {
  wiki_.put("/api/me/notifications/read", R"({"ok":true})");
  // The body still says ok, so the empty result comes from the status alone.
  wiki_.put("/api/me/notifications/read.status", "401");
  EXPECT_EQ(post("/api/me/notifications/read", json::object()), std::nullopt);
  EXPECT_EQ(post("/api/me/notifications/read", json::object()), std::nullopt);
  EXPECT_EQ(key_reads_.load(), 1);  // the key stays: no second read

  wiki_.put("/api/me/notifications/read.status", "503");
  EXPECT_EQ(post("/api/me/notifications/read", json::object()), std::nullopt);
  wiki_.put("/api/page.html", "<!doctype html><p>Sign in</p>");
  EXPECT_EQ(post("/api/page.html", json::object()), std::nullopt);
  // Two posts met 401, one 503 and one the HTML page: all four were sent and failed on their
  // answers.
  EXPECT_EQ(requests().size(), 4u);

  // Without a key nothing is sent, and the key file is asked again each time.
  access_.forget_key();
  key_file_ = "\n";
  EXPECT_EQ(post("/api/me/notifications/read", json::object()), std::nullopt);
  EXPECT_EQ(post("/api/me/notifications/read", json::object()), std::nullopt);
  // One read from the first part plus one for each of the two posts without a key.
  EXPECT_EQ(key_reads_.load(), 3);
  EXPECT_EQ(requests().size(), 4u);
}

}  // namespace
}  // namespace td::ai
