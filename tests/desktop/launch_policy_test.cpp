// Start at login tied to the device mesh: the joined rule, turning on at a join, the one question
// after leaving, and a user choice that freezes it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/slot.h"
#include "desktop/shell/launch_policy.h"
#include "support/test_clock.h"
#include "shell/recording_app_shell.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;

// A mesh counts as joined only when three things hold at once: enabled is the boolean true, mode
// is direct or relay, and some node is trusted. Rows three to five break one of these each. The
// last three have the wrong JSON type (text for enabled, text for nodes, an array for the whole
// status), and they must give false without throwing.
TEST(LaunchPolicy, TheJoinedRule) {
  // The pending node comes first, so a rule that looked only at the first node would fail the two
  // rows that expect true.
  const json trusted = {{"nodes", json::array({{{"state", "pending"}}, {{"state", "trusted"}}})}};
  const json untrusted = {{"nodes", json::array({{{"state", "pending"}}})}};
  struct Case {
    json status;
    bool joined;
  };
  const Case cases[] = {
      {{{"enabled", true}, {"mode", "direct"}, {"trust", trusted}}, true},
      {{{"enabled", true}, {"mode", "relay"}, {"trust", trusted}}, true},
      {{{"enabled", true}, {"mode", "direct"}, {"trust", untrusted}}, false},
      {{{"enabled", true}, {"mode", "lan"}, {"trust", trusted}}, false},
      {{{"enabled", false}, {"mode", "relay"}, {"trust", trusted}}, false},
      {{{"enabled", "yes"}, {"mode", "relay"}, {"trust", trusted}}, false},
      {{{"enabled", true}, {"mode", "relay"}, {"trust", {{"nodes", "trusted"}}}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(mesh_joined(c.status), c.joined) << c.status;
}

class LaunchPolicySteps : public test::AppDataTest {
 protected:
  void SetUp() override {
    // 2026-03-05T10:00:00Z on the policy's clock.
    clock.set_wall(base::WallTime(std::chrono::seconds(1'772'704'800)));
  }
  // Exceptions are off, so an unreadable policy file gives a discarded value and a failed
  // comparison instead of a parse error that ends the test.
  json file() const { return json::parse(test::slurp(config() / "launch-on-boot-policy.json"), nullptr, false); }
  std::string marker() const { return test::slurp(config() / "launch-on-boot"); }

  std::vector<json> questions;
  // The notify_user lambda reads this member when a question is asked, so a test can change the
  // answer between two steps.
  bridge::Reply answer = json{{"action", "Turn it off"}};
  std::shared_ptr<shell::RecordingAppShell> app = std::make_shared<shell::RecordingAppShell>();
  // The clock is set by hand in SetUp, which is what lets a test compare auto_at and the date in
  // the note exactly.
  test::TestClock clock{test::TestClock::Mode::manual};
  // Declared last because it refers to the clock and its lambda uses questions and answer: members
  // are built in this order and destroyed in reverse. The steps get the joined flag as an
  // argument, so mesh_status has only an error to give.
  LaunchPolicy policy{{.clock = clock,
                       .mesh_status = [](const json&) { return bridge::Reply(std::unexpected(std::string("unused"))); },
                       .notify_user =
                           [this](const json& question) {
                             questions.push_back(question);
                             return answer;
                           }}};
};

TEST_F(LaunchPolicySteps, JoiningTurnsItOnAndLeavingAsksOnce) {
  // There is no policy file yet, so this step is a change from nothing to joined: it writes the
  // file and the marker, then emits the toast and the changed event in that order.
  policy.step(app, true);
  EXPECT_EQ(file(), (json{{"auto_at", "2026-03-05T10:00:00+00:00"},
                          {"auto_on", true},
                          {"effective", true},
                          {"leave_asked", false},
                          {"mesh_joined", true},
                          {"note", "Turned on automatically on 2026-03-05 because this computer joined your Velk mesh, "
                                   "so your other machines can reach it."}}));
  EXPECT_EQ(marker(), "1");
  auto emits = app->calls_of("emit");
  ASSERT_EQ(emits.size(), 2u);
  EXPECT_EQ(emits[0].event, "td-toast");
  EXPECT_EQ(emits[0].payload["duration"], 12000);
  EXPECT_EQ(emits[1].event, "launch-on-boot-changed");
  EXPECT_EQ(emits[1].payload["enabled"], true);

  policy.step(app, true);  // still joined: nothing new
  EXPECT_EQ(app->calls_of("emit").size(), 2u);

  // Leaving asks because the start at login was turned on automatically and no user choice exists.
  // The prepared answer "Turn it off" is stored as user_choice false, and the note that explained
  // the automatic start is emptied.
  policy.step(app, false);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0]["buttons"], json::parse(R"([{"label":"Keep it on"},{"label":"Turn it off"}])"));
  EXPECT_EQ(file()["user_choice"], false);
  EXPECT_EQ(file()["effective"], false);
  EXPECT_EQ(file()["note"], "");
  EXPECT_EQ(marker(), "0");
  EXPECT_EQ(app->calls_of("emit").back().payload, (json{{"enabled", false}, {"note", ""}}));

  // The choice now decides: later joins and leaves only follow the membership.
  const auto before = app->calls_of("emit").size();
  policy.step(app, true);
  policy.step(app, false);
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_EQ(app->calls_of("emit").size(), before);
  EXPECT_EQ(file()["mesh_joined"], false);
  EXPECT_EQ(file()["user_choice"], false);
}

TEST_F(LaunchPolicySteps, AnyOtherAnswerKeepsItOnAndNoAnswerAsksNeverAgain) {
  // "Later" is neither of the two button labels. Only "Turn it off" turns the start off, so this
  // is stored as a choice to keep it on.
  answer = json{{"action", "Later"}};
  policy.step(app, true);
  policy.step(app, false);
  EXPECT_EQ(file()["user_choice"], true);
  EXPECT_EQ(marker(), "1");

  // Overwriting the file also drops the stored user_choice true, which would otherwise stop the
  // policy from asking in the second half.
  test::spit(config() / "launch-on-boot-policy.json", "[1, 2]");  // an array counts as empty
  answer = bridge::Reply(std::unexpected(std::string("the bridge app is not running")));
  questions.clear();
  policy.step(app, true);
  policy.step(app, false);
  EXPECT_EQ(questions.size(), 1u);
  // The question is marked as asked even though it failed, and no choice is invented from the
  // failure. The mark outlives the next join, so the leave after it asks nothing.
  EXPECT_EQ(file()["leave_asked"], true);
  EXPECT_FALSE(file().contains("user_choice"));
  policy.step(app, true);
  policy.step(app, false);
  EXPECT_EQ(questions.size(), 1u);
}

TEST_F(LaunchPolicySteps, AUserChoiceFreezesItAndNullIsNoChoice) {
  // This takes effect at once, without a step: the marker and the log line are there before the
  // policy sees any membership.
  policy.set_by_user(false);
  EXPECT_EQ(marker(), "0");
  EXPECT_NE(log_text().find("[launch-on-boot] the user chose OFF in Settings (remembered; Tessaren never changes it)"),
            std::string::npos);
  // With a choice stored, a join still updates mesh_joined but leaves effective alone and emits
  // nothing.
  policy.step(app, true);
  EXPECT_TRUE(app->calls_of("emit").empty());
  EXPECT_EQ(file()["effective"], false);
  EXPECT_EQ(file()["mesh_joined"], true);

  // The key is present but null, so testing only for its presence would freeze the policy. The
  // join must turn the start on as if no choice had been made.
  test::spit(config() / "launch-on-boot-policy.json", R"({"user_choice": null})");
  policy.step(app, true);
  EXPECT_EQ(file()["auto_on"], true);
  EXPECT_EQ(file()["effective"], true);
}

}  // namespace
}  // namespace td::desktop::parts
