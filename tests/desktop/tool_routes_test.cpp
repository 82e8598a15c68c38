// POST /dictate over real HTTP with the dictation part replaced: its answer goes out unchanged, a
// missing part is "not available", and a part that fails answers only ok false.

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "core/desktop/desktop.h"
#include "desktop/tools/routes.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;

TEST(DesktopToolRoutes, DictateAnswersWhatTheDictationPartAnswers) {
  install_desktop_tool_routes();
  test::DispatchHarness harness;
  struct Case {
    const char* name;
    std::function<Answer(bool)> part;
    std::string body;
    bool show;  // what the part was asked
    json answer;
  };
  const Case cases[] = {
      {"started", [](bool) { return Answer(json{{"ok", true}, {"state", "listening"}}); }, R"({"show": true})", true,
       json{{"ok", true}, {"state", "listening"}}},
      {"show as text", [](bool) { return Answer(json{{"ok", true}}); }, R"({"show": "true"})", false,
       json{{"ok", true}}},
      {"no part", [](bool) { return Answer(std::unexpected(std::string("not available"))); }, "{}", false,
       json{{"ok", false}, {"error", "Dictation is not available on Linux."}}},
      {"part failed", [](bool) -> Answer { throw std::runtime_error("recorder gone"); }, "not json", false,
       json{{"ok", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> asked;
    base::ScopedInstall<Tools> part(tools(), [&](Tools& t) {
      t.dictate_toggle = [&asked, &c](const shell::AppHandle&, bool show) {
        asked.push_back(show);
        return c.part(show);
      };
    });
    const auto reply = harness.post("/dictate", c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(), c.answer);
    EXPECT_EQ(asked, std::vector<bool>{c.show});
  }
}

}  // namespace
}  // namespace td::desktop::parts
