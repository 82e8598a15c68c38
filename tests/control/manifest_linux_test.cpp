/*
 * Checks the Linux route table and the rules that hide routes from its catalogue. The first test
 * takes the table itself: its size, its distinct keys and its two end entries. The second looks up
 * each route's Linux description and passes it to the hiding rule.
 */
#include <set>

#include <gtest/gtest.h>

#include "control/manifest_linux.h"

namespace {

namespace ml = td::control::manifest_linux;

TEST(ManifestLinux, TableHasSixtyFourDistinctRoutes) {
  auto routes = ml::linux_routes();
  ASSERT_EQ(routes.size(), 64u);
  std::set<std::pair<std::string_view, std::string_view>> keys;
  // Method and path form the key together, so one path under two methods counts twice.
  for (const auto& r : routes) keys.emplace(r.method, r.path);
  EXPECT_EQ(keys.size(), 64u);
  EXPECT_EQ(routes.front().path, "/direct/command");
  EXPECT_EQ(routes.back().path, "/claude/authorize-tab-enter");
}

TEST(ManifestLinux, DescriptionsAndHiding) {
  // A route without a Linux description is judged on a neutral text, so only its path could hide
  // it.
  auto hidden = [](std::string_view method, std::string_view path) {
    auto d = ml::linux_route_description(method, path);
    return ml::linux_hidden(path, d.value_or("catalogue text"));
  };
  EXPECT_TRUE(hidden("GET", "/wsl/status"));
  EXPECT_FALSE(ml::linux_route_description("GET", "/wsl/status")->starts_with("Not"));
  EXPECT_FALSE(hidden("GET", "/webview/port-check"));
  EXPECT_FALSE(hidden("GET", "/recording/native/status"));
  EXPECT_TRUE(hidden("GET", "/setup/wslconfig-consent"));
  EXPECT_TRUE(hidden("POST", "/setup/wslconfig-consent"));
  EXPECT_TRUE(hidden("POST", "/claude/authorize-in-browser"));
  EXPECT_TRUE(hidden("POST", "/system/cancel-reboot"));
  EXPECT_FALSE(hidden("POST", "/container-delete"));
  // Leading blanks and letter case do not matter when the text decides.
  EXPECT_TRUE(ml::linux_hidden("/x", "   NOT AVAILABLE ON LINUX, sorry"));
  EXPECT_FALSE(ml::linux_hidden("/x", "Available on Linux"));
  EXPECT_EQ(ml::linux_route_description("DELETE", "/gpu"), std::nullopt);
  EXPECT_EQ(ml::linux_route_description("POST", "/gpu"),
            "Set the GPU preference {preference: auto|high|low}. Not applied on Linux: the system picks the GPU.");
  EXPECT_EQ(ml::linux_route_description("POST", "/system/restart-tessaren"),
            "Restart Tessaren so it picks up updated system libraries: {nonce}.");
  EXPECT_TRUE(ml::linux_route_description("POST", "/claude/authorize-in-browser")->starts_with(
      "Not available on Linux"));
}

}  // namespace
