// Antigravity: the delivery's runs of the compose script (when another run is wanted, what an
// answer becomes) in a workbench page on the frame bus, its pauses on the timing's clock, and the
// new conversation through the stand-in editor extension (where it opens, what the answer carries,
// the extension down).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "ai/threads/antigravity.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/new_thread.h"
#include "antigravity_workbench.h"
#include "base/tasks.h"
#include "support/run_on_tasks.h"
#include "workspace/extension_standin.h"
#include "support/installed_frame_bus.h"
#include "delivery_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Answer = testing::AntigravityWorkbench::Answer;

using td::test::run_on_tasks;

constexpr const char* kSilent =
    "the Antigravity frame did not answer within 8 s; the prompt may already be typed, so it was not sent again";

// The page's string result: the JSON text the compose script resolves with.
Answer text(const json& value) { return json(value.dump()); }

TEST(AntigravityDelivery, RunsAgainOnlyWhileNothingWasTyped) {
  const json typed = {{"velk", "compose-result"}, {"ok", true}, {"submitted", true}, {"via", "button"},
                      {"surface", "tab"}, {"tried", json::array()}};
  const json empty = {{"ok", false}, {"error", "no chat composer in this frame"}, {"tried", {"tab:empty"}}};
  const json no_frame = {{"ok", false}, {"error", "no Antigravity frame in the editor area"}};
  const json silent = {{"ok", false}, {"error", kSilent}, {"surface", "tab"}, {"tried", {"tab:timeout"}}};
  const json wins = {{"ok", true}, {"error", "no chat composer in this frame"}};
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    int evals;
    json answer;
    int absent_searches = 0;
    int pauses = -1;  // evals - 1 unless given
  };
  const std::vector<Case> cases = {
      {"typed at once", {text(typed)}, 1, typed},
      {"success wins over a retry error", {text(wins)}, 1, wins},
      {"frames come up", {text(no_frame), text(empty), text(typed)}, 3, typed},
      {"never a composer", {text(empty)}, 16, empty},
      {"a silent frame may have typed", {text(no_frame), text(silent)}, 2, silent},
      {"no error member", {text({{"ok", false}})}, 1, {{"ok", false}}},
      {"an error that is not text", {text({{"ok", false}, {"error", 3}})}, 1, {{"ok", false}, {"error", 3}}},
      {"a page text that is not JSON", {json("SyntaxError: x")}, 1, {{"ok", false}, {"error", "SyntaxError: x"}}},
      {"a value that is not text", {json{{"ok", false}, {"error", "typing failed: x"}}}, 1,
       {{"ok", false}, {"error", "typing failed: x"}}},
      {"JSON text of another type", {json("[1,2]")}, 1, json::array({1, 2})},
      // A run that did not answer may have typed the prompt: it is not run again.
      {"the workbench cannot be evaluated", {std::nullopt}, 1,
       {{"ok", false}, {"error", "workbench eval failed: frame 3 did not answer (linux frame bus)"}}},
      // No workbench page yet: nothing ran, so the delivery waits for the editor.
      {"the workbench comes up", {text(typed)}, 1, typed, 2, 2},
  };
  for (const auto& c : cases) {
    testing::AntigravityWorkbench page(c.answers);
    page.absent_for(c.absent_searches);
    auto pauses = std::make_shared<std::vector<std::chrono::milliseconds>>();
    auto mutex = std::make_shared<std::mutex>();
    // The delivery's own job table and thread cache.
    test::DeliveryStores delivery_stores;
    Delivery delivery{{.clock = base::system_clock(), .frames = test::installed_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = delivery_stores.jobs, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = delivery_stores.thread_cache, .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
    // The editor's frames change at once after each run.
    NewThreads threads({.clock = base::system_clock(),
                        .frames_changed = [pauses, mutex](std::chrono::milliseconds limit) -> boost::asio::awaitable<void> {
                          std::lock_guard lock(*mutex);
                          pauses->push_back(limit);
                          co_return;
                        }, .census = td::test::slot_census_run(), .delivery = delivery, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()});
    EXPECT_EQ(answer_of(run_on_tasks(ai_threads_antigravity_deliver(threads, "hello", true))), c.answer) << c.what;
    const std::vector<std::string> runs = page.runs();
    EXPECT_EQ(static_cast<int>(runs.size()), c.evals) << c.what;
    std::lock_guard lock(*mutex);
    EXPECT_EQ(static_cast<int>(pauses->size()), c.pauses < 0 ? c.evals - 1 : c.pauses) << c.what;
    // Each pause lasts at most until the frames change, at the latest the timing's.
    for (const auto pause : *pauses) EXPECT_EQ(pause, AntigravityOptions{}.between_attempts) << c.what;
    // The script is built once and run unchanged.
    for (const auto& script : runs) EXPECT_EQ(script, runs.front()) << c.what;
  }
  // The evaluation's failure, whatever its text, is the attempt's error.
  EXPECT_EQ(answer_of(antigravity_attempt_answer(std::unexpected(std::string("frame 3 did not answer")))),
            (json{{"ok", false}, {"error", "workbench eval failed: frame 3 did not answer"}}));
}

// A run that typed nothing is refused with its code, and its answer stays the script's, member for
// member; every other answer is the attempt's value.
TEST(AntigravityDelivery, ARunThatTypedNothingIsRefusedWithItsCode) {
  const json no_frame = {{"ok", false}, {"error", "no Antigravity frame in the editor area"}};
  const json empty = {{"ok", false}, {"error", "no chat composer in this frame"}, {"tried", {"tab:empty"}}};
  struct Case {
    const char* what;
    json page;  // the script's result
    std::optional<RefusalCode> code;
    json answer;
  };
  const std::vector<Case> cases = {
      {"no frame", no_frame.dump(), RefusalCode::antigravity_no_frame, no_frame},
      {"no composer", empty.dump(), RefusalCode::antigravity_no_composer, empty},
      {"a bare text of no frame", "no Antigravity frame in the editor area", RefusalCode::antigravity_no_frame,
       {{"ok", false}, {"error", "no Antigravity frame in the editor area"}}},
      {"a bare text of another kind", "SyntaxError: x", RefusalCode::frame_text_not_json,
       {{"ok", false}, {"error", "SyntaxError: x"}}},
      {"success wins over the text", json{{"ok", true}, {"error", "no chat composer"}}.dump(), std::nullopt,
       {{"ok", true}, {"error", "no chat composer"}}},
      {"a silent frame", json{{"ok", false}, {"error", kSilent}}.dump(), std::nullopt, {{"ok", false}, {"error", kSilent}}},
  };
  for (const auto& c : cases) {
    const std::expected<json, Refusal> attempt = antigravity_attempt_answer(std::expected<json, std::string>(std::in_place, c.page));
    EXPECT_EQ(attempt ? std::nullopt : std::optional(attempt.error().code), c.code) << c.what;
    EXPECT_EQ(answer_of(attempt), c.answer) << c.what;
    EXPECT_EQ(antigravity_retry_wanted(attempt), c.code == RefusalCode::antigravity_no_frame ||
                                                     c.code == RefusalCode::antigravity_no_composer)
        << c.what;
  }
}

TEST(AntigravityDelivery, ThePromptTravelsAsOneLiteral) {
  const std::string prompt = "a \"q\" \\ </script><b>\n\u2028x";
  const std::string script = antigravity_compose_js(prompt, false);
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_EQ(script.find('\n', script.rfind("})(")), std::string::npos) << "no raw line break in the call";
  EXPECT_NE(script.find(R"("submit":false)"), std::string::npos);
  EXPECT_NE(script.find(R"("wait_ms":8000)"), std::string::npos);
}

class AntigravityOpen : public workspace::testing::ExtensionClientTest {
 protected:
  json open() { return run_on_tasks(open_antigravity(threads_)); }
  // What the roads type through: the fixture's own, on the machine's clock.
  // The delivery's own job table and thread cache.
  test::DeliveryStores machine_delivery_stores_;
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::installed_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = machine_delivery_stores_.jobs, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = machine_delivery_stores_.thread_cache, .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()}};
};

TEST_F(AntigravityOpen, ALivePanelOpensATabElseTheSideBar) {
  auto& ext = start_on(0);
  const json created = {{"ok", true}, {"conversation", "c1"}};
  ext.behave("/ai/new", {{"status", 200}, {"body", created.dump()}});
  struct Case {
    json panel_behaviour;
    std::string surface;
  };
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", R"({"ok":true,"panel":"live"})"}}, "tab"},
      {{{"status", 200}, {"body", R"({"ok":true,"panel":"closed"})"}}, "sidebar"},
      {{{"status", 200}, {"body", R"({"panel":"Live"})"}}, "sidebar"},
      {{{"status", 200}, {"body", R"({"panel":true})"}}, "sidebar"},
      {{{"status", 500}, {"body", "<html>"}}, "sidebar"},
      {json::object(), "sidebar"},  // the stand-in has no such route: 404
  };
  for (const auto& c : cases) {
    ext.behave("/ai/panel", c.panel_behaviour);
    const json answer = open();
    EXPECT_EQ(answer, (json{{"ok", true}, {"type", "antigravity"}, {"surface", c.surface}, {"result", created}}))
        << c.panel_behaviour.dump();
    const auto asked = ext.requests_to("/ai/new");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back()["body"], (json{{"type", "antigravity"}, {"surface", c.surface}}));
    EXPECT_EQ(ext.requests_to("/ai/panel").back()["body"], (json{{"type", "antigravity"}}));
  }
}

TEST_F(AntigravityOpen, TheExtensionsAnswerIsTheResultWhateverItsStatus) {
  auto& ext = start_on(0);
  ext.behave("/ai/panel", {{"status", 200}, {"body", R"({"panel":"live"})"}});
  ext.behave("/ai/new", {{"status", 200}, {"body", "opened"}});
  EXPECT_EQ(open(), (json{{"ok", true}, {"type", "antigravity"}, {"surface", "tab"},
                          {"result", {{"ok", true}, {"note", "no JSON answer"}}}}));
  ext.behave("/ai/new", {{"status", 500}, {"body", R"({"ok":false,"error":"no panel"})"}});
  EXPECT_EQ(open(), (json{{"ok", false}, {"type", "antigravity"}, {"surface", "tab"},
                          {"result", {{"ok", false}, {"error", "no panel"}}}}));
  // An `ok` that is not a boolean is not success.
  ext.behave("/ai/new", {{"status", 200}, {"body", R"({"ok":"yes"})"}});
  EXPECT_EQ(open()["ok"], false);
}

TEST_F(AntigravityOpen, TheExtensionDownIsAFailedOpenInTheSideBar) {
  // Nothing listens anywhere the client looks.
  const json answer = open();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["type"], "antigravity");
  EXPECT_EQ(answer["surface"], "sidebar");
  EXPECT_EQ(answer["result"]["ok"], false);
  const std::string error = answer["result"]["error"];
  EXPECT_TRUE(error.starts_with("velk-vscode :")) << error;
  EXPECT_NE(error.find(" /ai/new: "), std::string::npos) << error;
  EXPECT_GT(error.size(), error.find(" /ai/new: ") + 9) << "the connection error is named: " << error;
}

}  // namespace
}  // namespace td::ai
