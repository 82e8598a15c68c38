// The editor extension's JSON client against the stand-in extension: the GET that hides every
// failure, the POST's three error forms and the verb list.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ai/pages/census_script.h"
#include "ai/pages/extension_client.h"
#include "base/tasks.h"
#include "core/workspace/exec/extension_ports.h"
#include "support/run_on_tasks.h"
#include "workspace/extension_standin.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using workspace::testing::ExtensionClientTest;

using td::test::run_on_tasks;

using ExtensionClient = ExtensionClientTest;

TEST_F(ExtensionClient, GetYieldsTheBodyOfA2xxAnswerOnly) {
  auto& ext = start_on(0);
  const auto health = run_on_tasks(process_extension_client().get_json("/health", 1500));
  ASSERT_TRUE(health);
  EXPECT_TRUE((*health)["verbs"].is_array());
  // Four failures that all look the same to the caller: an error status with valid JSON, an empty
  // body, a body that is not JSON, and an answer held back for 1 second while the call allows 400
  // ms.
  for (const json& how : {json{{"status", 500}, {"body", R"({"ok":false})"}}, json{{"status", 200}, {"body", ""}},
                          json{{"status", 200}, {"body", "<html>"}}, json{{"delay", 1.0}}}) {
    ext.behave("/health", how);
    EXPECT_FALSE(run_on_tasks(process_extension_client().get_json("/health", 400))) << how.dump();
  }
}

TEST_F(ExtensionClient, PostErrorsNameThePathAndWhatWentWrong) {
  auto& ext = start_on(0);
  // A plain success first, so that the errors below are known to come from the changed answers and
  // not from the setup.
  const auto ran = run_on_tasks(process_extension_client().post_json("/command", {{"command", "workbench.action.files.save"}}, 5));
  ASSERT_TRUE(ran) << ran.error();
  ext.behave("/command", {{"status", 500}, {"body", R"({"ok": false})"}});
  EXPECT_EQ(run_on_tasks(process_extension_client().post_json("/command", json::object(), 5)).error(),
            R"(/command -> 500 Internal Server Error: {"ok":false})");
  // The standard reason phrase, whatever words the extension's status line used.
  ext.behave("/command", {{"status", 404}, {"reason", "Gone Away"}, {"body", R"({"error":"no such command"})"}});
  EXPECT_EQ(run_on_tasks(process_extension_client().post_json("/command", json::object(), 5)).error(),
            R"(/command -> 404 Not Found: {"error":"no such command"})");
  // An unreadable body is reported as such even with a 404, so the status form of the message
  // needs a body that parses.
  ext.behave("/command", {{"status", 404}, {"body", "<html>not here</html>"}});
  EXPECT_TRUE(run_on_tasks(process_extension_client().post_json("/command", json::object(), 5)).error().starts_with("/command bad body: "));
  // An empty body is an error for a POST too, even with status 200.
  ext.behave("/command", {{"status", 200}, {"body", ""}});
  EXPECT_TRUE(run_on_tasks(process_extension_client().post_json("/command", json::object(), 5)).error().starts_with("/command bad body: "));
  ext.stop();
  EXPECT_TRUE(run_on_tasks(process_extension_client().post_json("/command", json::object(), 5)).error().starts_with("/command unreachable: "));
}

TEST_F(ExtensionClient, VerbsAreTheStringEntriesOfHealth) {
  auto& ext = start_on(0);
  // The number and the null are skipped and the strings keep their order, so the list is "a", "b".
  // The lookup is by exact case, hence no "A".
  ext.behave("/health", {{"status", 200}, {"body", R"({"verbs":[1,"a",null,"b"]})"}});
  EXPECT_EQ(run_on_tasks(process_extension_client().verbs()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(run_on_tasks(process_extension_client().has_verb("a")));
  EXPECT_FALSE(run_on_tasks(process_extension_client().has_verb("A")));
  // An object in place of the array gives no list at all, even though "a" is one of its keys, and
  // has_verb then answers false.
  ext.behave("/health", {{"status", 200}, {"body", R"({"verbs":{"a":1}})"}});
  EXPECT_FALSE(run_on_tasks(process_extension_client().verbs()));
  EXPECT_FALSE(run_on_tasks(process_extension_client().has_verb("a")));
}

// A client an owner was handed asks the port and the peers it was handed, whatever the process's
// settings name; the process's client follows those settings.
TEST_F(ExtensionClient, AHandedClientAsksThePortAndPeersItWasHanded) {
  auto& ext = start_on(0);
  ext.behave("/health", {{"status", 200}, {"body", R"({"verbs":["handed"]})"}});
  const std::uint16_t port = settings_.candidates.at(0);
  const auto peers = settings_.peers;
  // Both lambdas capture copies, so the later change to settings_ cannot reach this client.
  const ai::ExtensionClient handed{.port = [port] { return port; }, .peers = [peers] { return peers; }};
  settings_.candidates = {workspace::testing::free_port()};
  apply();
  workspace::clear_velk_vscode_port_cache();
  EXPECT_FALSE(run_on_tasks(process_extension_client().get_json("/health", 1500)));
  EXPECT_EQ(run_on_tasks(handed.verbs()), (std::vector<std::string>{"handed"}));
  EXPECT_TRUE(run_on_tasks(handed.has_verb("handed")));
  const auto ran = run_on_tasks(handed.post_json("/command", {{"command", "workbench.action.files.save"}}, 5));
  EXPECT_TRUE(ran) << ran.error();
}

TEST_F(ExtensionClient, TheCensusScriptCarriesTheExtensionsTabList) {
  auto& ext = start_on(0);
  ext.behave("/tabs", {{"status", 200}, {"body", R"({"tabs":[{"groupIndex":0,"label":"Claude"}]})"}});
  // The tab rows are written into the script as a literal at its very start, inside an outer
  // function that wraps the census code.
  const std::string script = run_on_tasks(ai_threads_census_js(process_extension_client()));
  EXPECT_TRUE(script.starts_with(R"((function(){var __TD_EXT_TABS=[{"groupIndex":0,"label":"Claude"}];return (function () {)"))
      << script.substr(0, 120);
  EXPECT_TRUE(script.ends_with(";})()"));
  // An error status, a "tabs" value that is not an array, and an answer delayed by 2.5 seconds.
  // Each falls back to the plain census script, so a census can still run without the extension's
  // rows.
  for (const json& how : {json{{"status", 503}, {"body", R"({"tabs":[]})"}}, json{{"status", 200}, {"body", R"({"tabs":{}})"}},
                          json{{"delay", 2.5}}}) {
    ext.behave("/tabs", how);
    EXPECT_EQ(run_on_tasks(ai_threads_census_js(process_extension_client())), census_tabs_script()) << how.dump();
  }
}

}  // namespace
}  // namespace td::ai
