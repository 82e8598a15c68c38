#pragma once

// A sign-in state for a test whose object is handed one but signs nothing in: on the machine's
// clock with the program's pauses, with its own consent window and live Claude sign-in, and a
// banner that shows nothing; and an auth proxy offline log of its own. A test that signs in, checks
// the consent window or counts offline log lines makes its own.

#include "base/clock.h"
#include "cloud/auth_proxy.h"
#include "cloud/cloud.h"
#include "cloud/sign_in_intents.h"
#include "core/ai/claude_auth_live.h"
#include "core/ai/consent_window.h"
#include "support/test_telemetry.h"

namespace td::test {

struct TestSignIn {
  ai::ConsentWindow consent;
  ai::ClaudeAuthLive claude{consent};
  // A runner of its own: nothing here signs in, so no key goes through it.
  workspace::ManagementRunner runner{{.clock = base::system_clock()}};
  cloud::SignInState state{{.clock = base::system_clock(),
                            .claude = claude,
                            .runner = runner,
                            .banner = {.show = [](const shell::AppHandle&, const std::string&, const std::string&) {},
                                       .clear = [](const shell::AppHandle&) {}}}};
  cloud::OfflineLog offline_log;
};

inline TestSignIn& test_sign_in() {
  // Never freed: a task of the pool may still hold on to it after the test.
  static TestSignIn& sign_in = *new TestSignIn();
  return sign_in;
}

// The cloud's commands' reach on these and on the test sender.
inline cloud::CommandReach test_cloud_reach() {
  return {.sender = test_telemetry(),
          .sign_in = test_sign_in().state,
          .claude = test_sign_in().claude,
          .offline_log = test_sign_in().offline_log};
}

}  // namespace td::test
