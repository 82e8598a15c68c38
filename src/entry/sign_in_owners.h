#pragma once

#include "cloud/auth_proxy.h"
#include "cloud/sign_in_intents.h"
#include "core/ai/claude_auth_live.h"
#include "core/ai/consent_window.h"

namespace td::entry {

// The program's one sign-in state: the consent window the opens remember, the live Claude sign-in
// that raises and forgets it, the cloud sign-in's intents and pollers, whose banner is set-up's,
// and the cloud auth proxy's offline log. Each made once and handed to the routes, commands and
// steps that reach it.
struct SignInOwners {
  ai::ConsentWindow& consent_window;
  ai::ClaudeAuthLive& claude_auth;
  cloud::SignInState& cloud_sign_in;
  cloud::OfflineLog& offline_log;
};
// Made on the first call.
SignInOwners& sign_in_owners();

}  // namespace td::entry
