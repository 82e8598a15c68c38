/*
 * Pins how a method and path map to a safety tier, and the exact JSON built from that result.
 * classify_str yields either nothing or a tier with a consequence phrase; gate_refusal puts the
 * phrase into the refusal for an unconfirmed call, and hint puts it into a warning worded by tier.
 * The texts are compared literally, so a change of wording in the safety code has to be made here
 * as well.
 */
#include <gtest/gtest.h>

#include "control/safety.h"

namespace {

using td::control::safety::classify_str;
using td::control::safety::SafetyTier;

// Paths match exactly and by case: "/virgin-reset/" and "/VIRGIN-RESET" get no tier. A path ending
// in "-delete" is catastrophic under POST whatever comes before it, even "-delete" alone. GET
// clears the reset, stop and delete rows, yet "/claude/send" and "/window/foreground" keep their
// tier under GET, so the method does not decide for every path.
TEST(Safety, ClassificationTable) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<SafetyTier> tier;
  } cases[] = {
      {"GET", "/virgin-reset", std::nullopt},
      {"POST", "/virgin-reset", SafetyTier::Catastrophic},
      {"DELETE", "/virgin-reset", SafetyTier::Catastrophic},
      {"PUT", "/virgin-reset", SafetyTier::Catastrophic},
      {"PATCH", "/virgin-reset", SafetyTier::Catastrophic},
      {"POST", "/volume-delete", SafetyTier::Catastrophic},
      {"POST", "/anything/else-delete", SafetyTier::Catastrophic},
      {"POST", "-delete", SafetyTier::Catastrophic},
      {"GET", "/volume-delete", std::nullopt},
      {"GET", "/claude/send", SafetyTier::Disruptive},
      {"POST", "/claude/open", std::nullopt},
      {"POST", "/claude/new-chat", std::nullopt},
      {"GET", "/setup/panel/show-virgin-reset", SafetyTier::Disruptive},
      {"POST", "/setup/panel/show-virgin-reset", SafetyTier::Disruptive},
      {"POST", "/setup/panel/run-virgin-reset", SafetyTier::Catastrophic},
      {"GET", "/setup/panel/run-virgin-reset", std::nullopt},
      {"POST", "/virgin-reset/", std::nullopt},
      {"POST", "/VIRGIN-RESET", std::nullopt},
      {"POST", "/system/reboot", SafetyTier::Catastrophic},
      {"POST", "/container-stop", SafetyTier::Destructive},
      {"GET", "/container-stop", std::nullopt},
      {"POST", "/container-delete", SafetyTier::Catastrophic},
      {"POST", "/updater/install", SafetyTier::Destructive},
      {"GET", "/window/foreground", SafetyTier::Disruptive},
      {"OPTIONS", "/recording/native/start", SafetyTier::Disruptive},
      {"POST", "/health", std::nullopt},
  };
  for (const Case& c : cases) {
    // Only the tier is compared, and std::nullopt stands for a call without one; the consequence
    // phrases are checked separately below.
    auto got = classify_str(c.method, c.path);
    EXPECT_EQ(got ? std::optional(got->tier) : std::nullopt, c.tier) << c.method << " " << c.path;
  }
  // No row names "/x-delete", so this phrase comes from the suffix rule and speaks of "the target"
  // in general.
  EXPECT_EQ(classify_str("POST", "/x-delete")->consequence, "PERMANENTLY DELETES the target and its data");
}

TEST(Safety, GateRefusalBody) {
  auto c = classify_str("POST", "/config-reset");
  // Stops the test here when nothing was classified, since the next line dereferences the result.
  ASSERT_TRUE(c);
  nlohmann::json body = td::control::safety::gate_refusal(c->consequence, "POST", "/config-reset");
  // nlohmann::json keeps object keys sorted, so the dumped text is stable whatever the order of
  // insertion: "_safety" precedes "error" because the underscore sorts before lower-case letters.
  // The method and path appear twice, in the warning and in the example call with ?confirm=1.
  EXPECT_EQ(body.dump(),
            "{\"_safety\":{\"confirm\":\"ONLY if the user explicitly asked for exactly this, prove intent by "
            "re-calling with ?confirm=1: e.g. POST /config-reset?confirm=1\",\"instead\":\"Exploring or testing? "
            "Use the GET endpoints, GET /_manifest, or the API Explorer (POST /api-explorer/open). Read the "
            "tessaren-api skill's Safety section first.\",\"level\":\"catastrophic\",\"warning\":\"STOP. POST "
            "/config-reset WIPES TD's configuration back to factory defaults. This is IRREVERSIBLE, destroys real "
            "user state, and is almost NEVER what you want. Do not call it just because it looks related to your "
            "task.\"},\"error\":\"confirmation_required\",\"ok\":false}");
}

TEST(Safety, HintTexts) {
  using td::control::safety::hint;
  // One path per tier follows, as each tier wraps its consequence phrase in different wording. The
  // first comparison covers the whole object, the other two only its warning.
  EXPECT_EQ(hint(*classify_str("POST", "/reload-vscode")).dump(),
            "{\"level\":\"destructive\",\"warning\":\"DESTRUCTIVE endpoint: this call just hard-reloads the user's "
            "editor: any unsaved editor UI state is gone. Never call this speculatively, in a sweep, or 'to see what "
            "happens': only when the user explicitly wanted it. If that wasn't the case, tell the user what you "
            "did.\"}");
  EXPECT_EQ(hint(*classify_str("POST", "/ui/toast"))["warning"],
            "User-visible: this call shows a visible toast in the user's TD window. The user can see this. Clean up "
            "after yourself (close windows you opened, stop recordings you started): see the tessaren-api skill's "
            "Safety section.");
  EXPECT_EQ(hint(*classify_str("POST", "/wsl/unregister"))["warning"],
            "You just ran a CATASTROPHIC endpoint: it DELETES the Velk-Workspace machine and EVERY file inside it, "
            "permanently. This was irreversible. If the user did not EXPLICITLY ask for exactly this, tell them "
            "immediately what happened.");
  EXPECT_EQ(td::control::safety::label(SafetyTier::Disruptive), "disruptive");
}

}  // namespace
