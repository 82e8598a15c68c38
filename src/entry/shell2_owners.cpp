#include "entry/shell2_owners.h"

#include "app/lifecycle/restart_routes.h"
#include "base/clock.h"
#include "control/browser_open.h"
#include "control/url_opener.h"
#include "core/ai/ai.h"
#include "entry/sign_in_owners.h"

namespace td::entry {

// Made with new and never destroyed: threads of the task pool may still use them while the
// process's statics are destroyed at exit.
Shell2Owners& shell2_owners() {
  // The program has one set of shell owners, made on first use.
  static Shell2Owners& owners = []() -> Shell2Owners& {
    base::Clock& clock = base::system_clock();
    auto& relaunch = *new app::Relaunch(
        {.relaunch = [] { return app::linux_relaunch_detached(); }, .clock = clock});
    auto& layout_routes = *new layout::LayoutRoutes();
    auto& signin_watch = *new control::SigninWatch({.clock = clock});
    const auto& url_opener = *new control::UrlOpener(control::program_url_opener_boundaries(clock));
    auto& browser_opening = *new control::routes::BrowserOpening{.clock = clock,
                                                                 .signin_watch = signin_watch,
                                                                 .opener = url_opener,
                                                                 .running_browsers = ai::auth_browser_state_json,
                                                                 .consent_window = sign_in_owners().consent_window};
    return *new Shell2Owners{
        .relaunch = relaunch,
        .layout_routes = layout_routes,
        .signin_watch = signin_watch,
        .url_opener = url_opener,
        .browser_opening = browser_opening,
    };
  }();
  return owners;
}

void install_shell2_owners() {
  Shell2Owners& owners = shell2_owners();
  app::install_restart_routes(owners.relaunch);
  control::routes::install_browser_opening(owners.browser_opening);
}

}  // namespace td::entry
