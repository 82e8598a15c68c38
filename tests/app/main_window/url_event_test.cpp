// The URL event as the shell page receives it (script evaluated in the main web view).

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/window/app_links.h"
#include "app/window/scripts.h"
#include "shell/recording_app_shell.h"
#include "support/test_clock.h"

namespace td::app {
namespace {

// Waits up to about 4 seconds for n recorded scripts. On a timeout it returns what there is, so
// the caller must check the size before it indexes.
std::vector<shell::RecordingAppShell::Call> wait_for_evals(shell::RecordingAppShell& app, size_t n) {
  for (int i = 0; i < 400 && app.calls_of("eval").size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return app.calls_of("eval");
}

// The page event script called with one JSON argument; that argument, or null when the script
// is something else.
nlohmann::json page_event_argument(std::string_view script) {
  std::string_view body = page_event_script();
  // Trailing white space is cut because the argument's opening parenthesis must follow the
  // script's last visible character directly.
  body = body.substr(0, body.find_last_not_of(" \t\r\n") + 1);
  if (!script.starts_with(body) || !script.ends_with(")")) return nullptr;
  const auto argument = script.substr(body.size());
  if (!argument.starts_with("(")) return nullptr;
  // Parsing without exceptions turns bad JSON into a discarded value, which then fails the
  // caller's comparison instead of ending the test with a throw.
  return nlohmann::json::parse(argument.substr(1, argument.size() - 2), nullptr, false);
}

TEST(UrlEvent, DetailInFixedOrderAndTheForceNameWithShift) {
  auto app = std::make_shared<shell::RecordingAppShell>();
  app->add_window("td");
  test::TestClock clock;
  // The address carries both kinds of quote and a closing script tag, the characters that could
  // break out of a string in a script.
  dispatch_url_event(app, "https://example.com/a'b\"c</script>", "new_window", false, clock);
  auto evals = wait_for_evals(*app, 1);
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].label, "td");
  EXPECT_EQ(page_event_argument(evals[0].script),
            (nlohmann::json{
                {"name", "tessaren-open-url"},
                {"detail",
                 {{"shiftHeld", false}, {"trigger", "new_window"}, {"url", "https://example.com/a'b\"c</script>"}}}}))
      << evals[0].script;
  // The parsed comparison above ignores the order of the keys, so the order is checked on the
  // script's text.
  EXPECT_NE(evals[0].script.find(R"({"shiftHeld":false,"trigger":"new_window","url":)"), std::string::npos)
      << evals[0].script;
  // The tag must not appear literally in the script, though the parsed argument still has to yield
  // it unchanged.
  EXPECT_EQ(evals[0].script.find("</script>"), std::string::npos) << evals[0].script;

  dispatch_url_event(app, "https://example.com/", "top_level_nav", true, clock);
  // The recorder keeps earlier calls, so the second event is awaited as a total of two and read at
  // index 1.
  evals = wait_for_evals(*app, 2);
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_EQ(page_event_argument(evals[1].script),
            (nlohmann::json{
                {"name", "tessaren-open-url-force"},
                {"detail", {{"shiftHeld", true}, {"trigger", "top_level_nav"}, {"url", "https://example.com/"}}}}))
      << evals[1].script;
}

}  // namespace
}  // namespace td::app
