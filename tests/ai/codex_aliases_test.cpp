// Legacy Codex names move into Codex's own titles only when Codex confirms them.

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/labels/codex_aliases.h"
#include "core/ai/thread_stores.h"
#include "base/tasks.h"
#include "codex_names_fake.h"
#include "workspace/fake_tools.h"
#include "ai/installed_session_scripts.h"

namespace td::ai {
namespace {

using nlohmann::json;
using workspace::testing::count_of;
using workspace::testing::WorkspaceEnv;

// Blocks until the coroutine has finished on the task executor, so the store and the log can be
// read right after it returns; get() also rethrows anything the migration threw.
void migrate() {
  boost::asio::co_spawn(base::task_executor(), codex_legacy_aliases_migrate(testing::installed_session_scripts()), boost::asio::use_future).get();
}

TEST(CodexLegacyAliases, ConfirmedNamesLeaveTheStoreAndTheRestAreKeptAndLogged) {
  WorkspaceEnv env;  // a private configuration folder and log
  // Each row leads to a different outcome, and the rows are out of key order so that the order of
  // the requests is really tested.
  for (const auto& [key, name] : std::vector<std::pair<const char*, const char*>>{
           {"codex:c2", "Refuse me"}, {"codex:c1", " Take me "}, {"codex:c3", "Wrong echo"}, {"codex:c4", "Silent"},
           {"codex:", "No id"}, {"claude:s1", "Not Codex"}}) {
    ASSERT_TRUE(ai_threads_name_set(key, name).written);
  }
  // Declared before the fake because its handler writes here by reference, so the list has to
  // outlive it.
  std::vector<json> asked;
  // Held in an optional so that it can be destroyed midway, before a second fake takes over.
  std::optional<testing_fakes::CodexNamesFake> codex(std::in_place, [&](const json& request) {
    asked.push_back(request);
    const std::string id = request.value("id", "");
    // Echoing the requested name back is what counts as confirmation.
    if (id == "c1" || id.empty()) return json{{"ok", true}, {"name", request["name"]}};
    if (id == "c2") return json{{"ok", false}, {"error", "no verified Codex conversation"}};
    if (id == "c3") return json{{"ok", true}, {"name", "something else"}};
    // The string "true" is not the boolean, and there is no name either, so this answer confirms
    // nothing.
    return json{{"ok", "true"}};
  });

  migrate();
  // One at a time in key order, the names trimmed; the empty id is an alias like any other.
  EXPECT_EQ(asked, (std::vector<json>{{{"id", ""}, {"name", "No id"}},
                                       {{"id", "c1"}, {"name", "Take me"}},
                                       {{"id", "c2"}, {"name", "Refuse me"}},
                                       {{"id", "c3"}, {"name", "Wrong echo"}},
                                       {{"id", "c4"}, {"name", "Silent"}}}));
  EXPECT_EQ(ai_threads_names(),
            json({{"claude:s1", "Not Codex"}, {"codex:c2", "Refuse me"}, {"codex:c3", "Wrong echo"},
                  {"codex:c4", "Silent"}}));
  const std::string log = env.log();
  EXPECT_EQ(count_of(log, "[codex-names] kept the Tessaren name for c2 (Codex did not confirm): "
                          "no verified Codex conversation"), 1u) << log;
  // The answers for c3 and c4 carry no error text, so the line ends in "?" instead of a reason.
  EXPECT_EQ(count_of(log, "[codex-names] kept the Tessaren name for c3 (Codex did not confirm): ?"), 1u);
  EXPECT_EQ(count_of(log, "[codex-names] kept the Tessaren name for c4 (Codex did not confirm): ?"), 1u);
  // Five were asked: the empty id and c1 moved, c2, c3 and c4 stayed. The Claude row is in neither
  // count.
  EXPECT_EQ(count_of(log, "[codex-names] legacy aliases: 2 moved into Codex, 3 kept for a later retry"), 1u);

  // The next start tries the kept ones again; while Codex takes none of them they stay.
  asked.clear();
  codex.reset();
  testing_fakes::CodexNamesFake absent{
      [](const json&) { return json{{"ok", false}, {"error", "not available in this build"}}; }};
  migrate();
  // The three refused Codex names plus the Claude one.
  EXPECT_EQ(ai_threads_names().size(), 4u);
  // The log is read anew, as the copy above predates this run.
  EXPECT_EQ(count_of(env.log(), "[codex-names] legacy aliases: 0 moved into Codex, 3 kept for a later retry"), 1u);
}

// No fake is needed, since there is no alias to ask about, yet the summary line is still written
// with zeros.
TEST(CodexLegacyAliases, NoStoreMeansNothingToMove) {
  WorkspaceEnv env;
  migrate();
  EXPECT_EQ(count_of(env.log(), "[codex-names] legacy aliases: 0 moved into Codex, 0 kept for a later retry"), 1u);
}

}  // namespace
}  // namespace td::ai
