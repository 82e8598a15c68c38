// Changed editor settings pushed into the running editor: which settings, and what an editor that
// does not answer gives.

#include "workspace/code_server/live_settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/loopback_test_support.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"

namespace td::workspace {
namespace {

using nlohmann::json;

TEST(LiveSettings, TheSettingsToPush) {
  struct Case {
    json report, settings;
    std::vector<std::string> names;
  };
  // A changed name counts only if the settings hold it too: in the first row b is changed but has
  // no value to push. "all" or a null report selects every setting, and settings that are not an
  // object select none.
  const std::vector<Case> cases{
      {{{"changed", {{"b", 1}, {"a", 2}}}}, {{"a", 5}}, {"a"}},
      {{{"changed", {{"b", 1}, {"a", 2}}}}, {{"a", 5}, {"b", 6}, {"c", 7}}, {"a", "b"}},
      {{{"changed", "all"}}, {{"z", 1}, {"y", 2}}, {"y", "z"}},
      {nullptr, {{"k", 1}}, {"k"}},
      {json::object(), "dark", {}},
      {{{"changed", {{"a", 1}}}}, nullptr, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(live_setting_names(c.report, c.settings), c.names) << c.report << " " << c.settings;
  }
}

TEST(LiveSettings, AnEditorThatDoesNotAnswerGivesNulls) {
  test::test_dir();  // the private log the check below reads
  auto settings = *extension_settings().get();
  // The only port to try is one nobody listens on, and no port file can name another, so an editor
  // running on this computer is not reached.
  settings.candidates = {test::free_port()};
  settings.port_files = {};
  extension_settings().install(settings);
  reset_extension_ports();
  const ExtensionPeers peers;
  const json pushed = test::run_sync(push_vscode_settings_live(peers, nullptr, {{"changed", {{"a", 1}, {"b", 2}}}},
                                                               {{"a", 1}, {"b", 2}, {"c", 3}}));
  // c has a value but was not changed, so it is absent rather than null.
  EXPECT_EQ(pushed, (json{{"a", nullptr}, {"b", nullptr}}));
  EXPECT_TRUE(test::wait_for_log("[control] vscode settings pushed live: {\"a\":null,\"b\":null}"));
  // Settings and ports are shared by the whole process, so both are put back for later tests.
  extension_settings().reset();
  reset_extension_ports();
}

}  // namespace
}  // namespace td::workspace
