#include "entry/sign_in_owners.h"

#include "base/clock.h"
#include "entry/workspace_owners.h"
#include "setup/cascade/banners.h"

namespace td::entry {

// Made with new and never destroyed: a poller or a task after a sign-in may still use them while
// the process's statics are destroyed at exit.
SignInOwners& sign_in_owners() {
  // The program has one sign-in state, made on first use.
  static SignInOwners& owners = []() -> SignInOwners& {
    auto& consent = *new ai::ConsentWindow();
    auto& claude = *new ai::ClaudeAuthLive(consent);
    // The sign-in's pollers wait on the program's clock, a fresh key goes through the program's
    // runner, and its retry banner is set-up's.
    auto& cloud_sign_in = *new cloud::SignInState(
        {.clock = base::system_clock(),
         .claude = claude,
         .runner = workspace_owners().runner,
         .banner = {.show = [](const shell::AppHandle& app, const std::string& level,
                               const std::string& text) { setup::post_show_drama(app, level, text); },
                    .clear = setup::post_clear_drama}});
    return *new SignInOwners{.consent_window = consent,
                             .claude_auth = claude,
                             .cloud_sign_in = cloud_sign_in,
                             .offline_log = *new cloud::OfflineLog()};
  }();
  return owners;
}

}  // namespace td::entry
