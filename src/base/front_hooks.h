#pragma once

// Two set-once registrations through which code that must not depend on the desktop layer still
// reaches it: an opener that brings a URL to the front, and the source of the desktop's activation
// token that child programs need to raise their windows. The desktop layer registers both at start.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/child_process.h"

namespace td::base::front {

using Opener = std::function<bool(std::string_view url)>;
using TokenSource = std::function<std::optional<std::string>()>;

// The first registration stays for the life of the process; later ones are dropped silently.
void set_opener(Opener opener);
void set_token_source(TokenSource source);

// False when no opener is registered, otherwise the opener's answer.
bool open_url_front(std::string_view url);

// Sets XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID of the command (not of this process) when a
// token source is registered and yields a token; otherwise leaves the command as it is.
void with_activation(ChildLaunch& command);

}  // namespace td::base::front
