// The URL event as the shell page receives it (script evaluated in the main web view).

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/window/app_links.h"
#include "shell/recording_app_shell.h"

namespace td::app {
namespace {

std::vector<shell::RecordingAppShell::Call> wait_for_evals(shell::RecordingAppShell& app, size_t n) {
  for (int i = 0; i < 400 && app.calls_of("eval").size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return app.calls_of("eval");
}

TEST(UrlEvent, DetailInFixedOrderAndTheForceNameWithShift) {
  auto app = std::make_shared<shell::RecordingAppShell>();
  app->add_window("td");
  dispatch_url_event(app, "https://example.com/a'b\"c", "new_window", false);
  auto evals = wait_for_evals(*app, 1);
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].label, "td");
  EXPECT_EQ(evals[0].script,
            R"(window.dispatchEvent(new CustomEvent("tessaren-open-url",{detail:{"shiftHeld":false,"trigger":"new_window","url":"https://example.com/a'b\"c"}})))");

  dispatch_url_event(app, "https://example.com/", "top_level_nav", true);
  evals = wait_for_evals(*app, 2);
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_NE(evals[1].script.find(R"(new CustomEvent("tessaren-open-url-force",{detail:{"shiftHeld":true,)"),
            std::string::npos)
      << evals[1].script;
}

}  // namespace
}  // namespace td::app
