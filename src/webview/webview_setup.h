#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

// The set-up every web view of the application gets: the frame bus, the cache model, the
// console mirror, the permission policy and the before-unload confirmation.

namespace td::webview {

// The shell plugin "full-permissions".
shell::Plugin full_permissions_plugin();

// Runs the set-up on one web view (main thread).
void apply(shell::Window& window);

// Whether a page of this URL may use camera, microphone, location and notifications: the
// shell's own pages (and its trusted origins) and the editor on the loopback code-server port.
bool permission_allowed(std::string_view page_url, std::uint16_t code_server_port);

}  // namespace td::webview
