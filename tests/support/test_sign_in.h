#pragma once

// A sign-in state for a test whose object is handed one but signs nothing in: on the machine's
// clock with the program's pauses, with its own consent window and live Claude sign-in, and a
// banner that shows nothing. A test that signs in or checks
// the consent window makes its own.

#include "base/clock.h"
#include "cloud/sign_in_intents.h"
#include "core/ai/claude_auth_live.h"
#include "core/ai/consent_window.h"

namespace td::test {

struct TestSignIn {
  ai::ConsentWindow consent;
  ai::ClaudeAuthLive claude{consent};
  cloud::SignInState state{{.clock = base::system_clock(),
                            .claude = claude,
                            .banner = {.show = [](const shell::AppHandle&, const std::string&, const std::string&) {},
                                       .clear = [](const shell::AppHandle&) {}}}};
};

inline TestSignIn& test_sign_in() {
  // Never freed: a task of the pool may still hold on to it after the test.
  static TestSignIn& sign_in = *new TestSignIn();
  return sign_in;
}

}  // namespace td::test
