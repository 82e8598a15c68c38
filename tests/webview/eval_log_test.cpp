// What the evaluation routes write to the log about the scripts they are sent.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/dispatch_harness.h"
#include "webview/eval/eval_routes.h"

namespace td::webview {
namespace {

TEST(EvalLog, ScriptsAreLoggedWithoutTheirSecretsAndOnOneLine) {
  // A bus without frames: the routes log before they run.
  EvalRoutes routes{.frames = FrameBus{}};
  install_eval_routes(routes);
  test::DispatchHarness harness;
  struct Case {
    const char* route;
    const char* js;
    const char* secret;
    const char* logged;
  } cases[] = {
      {"/eval", "const token='tok-SECRET-1'; go(token)", "SECRET-1", "const token='***'; go(token)"},
      {"/eval", "login(); password = \"pw-SECRET-2\"; submit()", "SECRET-2", "password = \"***\"; submit()"},
      {"/iframe-eval", "send({user: 'ann', password: 'pw-SECRET-3'})", "SECRET-3", "password: '***'})"},
      {"/eval", "location.href = '/cb#access_token=SECRET-4&x=1'", "SECRET-4", "#access_token=***&x=1'"},
      {"/iframe-eval", "a()\n12:00:00.000 [auth] forged line", "\n12:00:00.000", "a()\\n12:00:00.000 [auth] forged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.js);
    harness.post(c.route, nlohmann::json{{"js", c.js}}.dump());
    EXPECT_TRUE(test::wait_for_log(c.logged));
    EXPECT_EQ(test::log_text().find(c.secret), std::string::npos);
  }
}

}  // namespace
}  // namespace td::webview
