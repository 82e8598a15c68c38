#pragma once

// The routes of the Claude tool's own sign-in (start, code), the PKCE browser sign-in with its
// callback, and the one-shot callback proxy's start.

#include "ai/claude/claude_cli_signin.h"
#include "base/clock.h"
#include "control/oauth_proxy.h"
#include "control/url_opener.h"

namespace td::ai {

// The program's own boundaries of the sign-ins: the workspace's commands, and the front opener,
// else `opener` (the program's URL opener), for the authorize page (a failure is logged and
// ignored).
ClaudeCliSignin::Boundaries claude_cli_signin_boundaries(base::Clock& clock, const control::UrlOpener& opener,
                                                         workspace::ManagementRunner& runner);

// Puts the handlers behind the catalogued routes; they answer from `signin` and start their
// callback proxies with `proxy`, which outlive them.
void install_claude_cli_signin_routes(ClaudeCliSignin& signin, const control::OAuthProxy& proxy);

}  // namespace td::ai
