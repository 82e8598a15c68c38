// The front-tab keeper's tab list and the picker's Antigravity probe, read over real HTTP from
// the stand-in editor extension.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ai/jobs/run_prompt.h"
#include "ai/jobs/picker.h"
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

using td::test::run_on_tasks;

using EditorTabsRead = workspace::testing::ExtensionClientTest;

// One answer mixes a complete row with one whose groupIndex is 0.5. Only the complete row comes
// back, so a malformed entry is dropped on its own and does not spoil the rest of the list.
TEST_F(EditorTabsRead, RowsOfTheTabsAnswerOrNone) {
  auto& ext = start_on(0);
  ext.behave("/tabs", {{"status", 200},
                       {"body", R"({"ok":true,"tabs":[{"groupIndex":0,"tabIndex":1,"key":"a","active":true,
                                   "isActiveGroup":true},{"groupIndex":0.5,"tabIndex":0}]})"}});
  const auto rows = run_on_tasks(editor_tab_rows(process_extension_client()));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<TabRow>{TabRow{0, 1, "a", true, true}}));
  // Three answers that must give no value at all: an empty list, a 500 whose body does hold a tab,
  // and a 200 that is not JSON. The empty list matters most to callers, who get "no answer" for it
  // and not an empty vector.
  for (const json& how : {json{{"status", 200}, {"body", R"({"ok":true,"tabs":[]})"}},
                          json{{"status", 500}, {"body", R"({"tabs":[{"groupIndex":0,"tabIndex":0}]})"}},
                          json{{"status", 200}, {"body", "<html>"}}}) {
    ext.behave("/tabs", how);
    EXPECT_FALSE(run_on_tasks(editor_tab_rows(process_extension_client()))) << how.dump();
  }
  ext.stop();
  EXPECT_FALSE(run_on_tasks(editor_tab_rows(process_extension_client())));
}

TEST_F(EditorTabsRead, AntigravityProbeReadsTheProviderList) {
  auto& ext = start_on(0);
  ext.behave("/ai/providers", {{"status", 200}, {"body", R"({"providers":[{"id":"antigravity","installed":true}]})"}});
  // The delivery's own job table and thread cache.
  test::DeliveryStores delivery_stores;
  // The stores are declared before the delivery that is handed their parts, so they are destroyed
  // after it.
  const Delivery delivery{{.clock = base::system_clock(), .frames = test::installed_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = delivery_stores.jobs, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = delivery_stores.thread_cache, .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  EXPECT_TRUE(run_on_tasks(ai_antigravity_installed(delivery)));
  // A new delivery keeps nothing of the first one's answer.
  ext.behave("/ai/providers", {{"status", 404}, {"body", "{}"}});
  test::DeliveryStores second_stores;
  const Delivery second{{.clock = base::system_clock(), .frames = test::installed_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = second_stores.jobs, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = second_stores.thread_cache, .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  EXPECT_FALSE(run_on_tasks(ai_antigravity_installed(second)));
}

}  // namespace
}  // namespace td::ai
