// The required-extensions check: the installed set as a table, the toast it raises, and a listing
// that does not answer within its limit.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/app_events.h"
#include "base/slot.h"
#include "diagnostics/ops/extension_check.h"
#include "support/run_on_tasks.h"
#include "workspace/fake_tools.h"

namespace td::diagnostics {
namespace {

using nlohmann::json;
using workspace::testing::count_of;
using workspace::testing::WorkspaceEnv;

// Ids match whatever their case, and velk.velk-vscode-extra satisfies the check where the first
// row has velk.velk-vscode. An unreadable or blank list is logged as skipped and raises no toast:
// only a list that was read and lacks something does.
TEST(ExtensionCheck, InstalledSetDecidesTheLineAndTheToast) {
  const struct {
    // No value means the listing failed; a string of blanks means it answered but named nothing.
    // The two give different log lines.
    std::optional<std::string> installed;
    std::string line;
    bool toast;
  } cases[] = {
      {"openai.chatgpt velk.velk-vscode anthropic.claude-code velk.velk-theme",
       "[extensions] all 4 expected editor extensions present", false},
      {"OPENAI.CHATGPT velk.velk-vscode-extra Anthropic.Claude-Code velk.velk-theme\n",
       "[extensions] all 4 expected editor extensions present", false},
      {" \n \n", "[extensions] extensions.json unreadable or empty; skipping the check rather than crying wolf", false},
      {std::nullopt, "[extensions] could not read the installed set (workspace not ready?); skipping the check", false},
      {"velk.velk-vscode anthropic.claude-code",
       "[extensions] MISSING from this workspace: Codex, the Velk theme (openai.chatgpt velk.velk-theme). Their "
       "sidebar icons and toolbar buttons will not appear.",
       true},
  };
  for (const auto& c : cases) {
    // A new environment for each row keeps the log counts below to that row's lines.
    WorkspaceEnv env;
    // Declared before the event handler that appends to it, so it outlives the handler.
    std::vector<json> toasts;
    base::ScopedInstall<ai::AppEvents> events(ai::app_events(), ai::AppEvents{[&](std::string_view event, const json& payload) {
                                                // Other events are accepted and dropped, so they
                                                // cannot disturb the toast count.
                                                if (event == "td-toast") toasts.push_back(payload);
                                                return true;
                                              }});
    judge_installed_extensions(c.installed);
    EXPECT_EQ(count_of(env.log(), c.line), 1u) << env.log();
    // This must stop the test on a wrong count, because the first toast is read below.
    ASSERT_EQ(toasts.size(), c.toast ? 1u : 0u) << c.line;
    if (!c.toast) continue;
    // The whole payload is compared, so an added member fails too. The message carries the display
    // names and the detail the ids, with one install option for each missing id.
    EXPECT_EQ(toasts[0], (json{{"detail",
                                "Your workspace does not have openai.chatgpt and velk.velk-theme. That is why the matching "
                                "sidebar icon and its new-thread button are absent. Install with: code-server "
                                "--install-extension openai.chatgpt --install-extension velk.velk-theme then reload the "
                                "editor."},
                               {"duration", 0},
                               {"groupId", "extensions"},
                               {"message", "Codex, the Velk theme missing from your editor"},
                               {"type", "warning"}}));
    // The log copy of the toast is matched up to the separator, after which further text may
    // follow.
    EXPECT_EQ(count_of(env.log(), "[extensions] toast [warning] Codex, the Velk theme missing from your editor | "), 1u);
  }
}

// A listing that runs out of time must end in the same line as one that failed.
TEST(ExtensionCheck, AListingPastItsLimitSkipsTheCheck) {
  WorkspaceEnv env;
  // Declared before the check, whose listing callback writes to it by reference.
  std::string script;
  ExtensionCheck slow({.clock = base::system_clock(),
                       .list = [&script](std::string text) -> boost::asio::awaitable<workspace::ExecResult> {
                         // Stored before the wait, so the text is there for the test even though
                         // the listing never gets to answer.
                         script = text;
                         // 30 s against a limit of 50 ms. Were the limit not kept, the answer
                         // below would name one extension of four and the log would report missing
                         // ones instead of a skip.
                         co_await base::sleep_for(std::chrono::seconds(30));
                         co_return std::string("openai.chatgpt");
                       }},
                      {.first_delay = std::chrono::milliseconds(0), .list_limit = std::chrono::milliseconds(50)});
  // Returns once the check is done; with a first delay of 0 the listing is asked for without a
  // wait.
  test::run_on_tasks(slow.run());
  EXPECT_NE(script.find("extensions.json"), std::string::npos);
  EXPECT_EQ(count_of(env.log(), "[extensions] could not read the installed set (workspace not ready?); skipping the check"),
            1u)
      << env.log();
}

}  // namespace
}  // namespace td::diagnostics
