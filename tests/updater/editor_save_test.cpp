// The editor is saved before the program exits for an update through the same unload script as
// the system cures use, and no second copy of that script exists anywhere in the sources.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "base/slot.h"
#include "support/editor_page_bus.h"
#include "support/test_clock.h"
#include "updater/engine/engine.h"
#include "webview/eval/scripts.h"
#include "workspace/test_runner.h"
#include "support/test_telemetry.h"

namespace td::updater {
namespace {

namespace fs = std::filesystem;

// Any page of the editor's port will do: a frame of the editor is found too.
TEST(EditorSave, TheUpdateUnloadsTheEditorPageThroughTheOneScript) {
  // The pause the editor is given to save passes at once on the test's clock.
  test::TestClock clock;
  const std::string url = fmt::format("http://localhost:{}/stable-1/static/out/vs/workbench/contrib/webview/browser/pre/index.html",
                                      base::PortConfig::load().code_server);
  const test::EditorPageBus page(url);
  Updater updater({.clock = clock, .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = test::test_telemetry(), .frames = page.bus()});
  EXPECT_EQ(updater.save_editor_before_update(), url);
  EXPECT_EQ(page.scripts(), std::vector<std::string>{std::string(webview::editor_unload_script())});
}

// The script's own words ("location.replace('about:blank')") are in one file of the program's
// sources and pages: a copy beside another caller would show here.
TEST(EditorSave, TheUnloadScriptHasNoSecondCopy) {
  const std::string words = "location.replace('about:blank')";
  ASSERT_NE(std::string(webview::editor_unload_script()).find(words), std::string::npos);
  std::vector<std::string> holders;
  for (const char* tree : {"src", "web/src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(TD_SOURCE_DIR) / tree)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.find(words) != std::string::npos) holders.push_back(fs::relative(entry.path(), TD_SOURCE_DIR).string());
    }
  }
  EXPECT_EQ(holders, std::vector<std::string>{"src/webview/eval/scripts/editor_unload.js"});
}

}  // namespace
}  // namespace td::updater
