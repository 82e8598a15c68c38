#pragma once

// How code that must not depend on the desktop layer still brings things to the front: an opener
// that shows a URL in front of our window, and the source of the desktop's activation token that
// child programs need to raise their windows. The desktop layer's own are installed from
// entry/services.cpp.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/child_process.h"
#include "base/slot.h"

namespace td::base::front {

// Until the desktop layer is installed no URL opens this way and no token is given.
struct FrontLinks {
  std::function<bool(std::string_view url)> open;
  std::function<std::optional<std::string>()> activation_token;
};
Slot<FrontLinks>& front_links();

// The opener's answer: false when it could not open the URL.
bool open_url_front(std::string_view url);

// Sets XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID of the command (not of this process) when the
// token source yields a token; otherwise leaves the command as it is.
void with_activation(ChildLaunch& command);

}  // namespace td::base::front
