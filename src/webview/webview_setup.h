#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "shell/shell.h"

// The set-up every web view of the application gets: the frame bus, the cache model, the
// console mirror, the permission policy and the before-unload confirmation.

namespace td::webview {

class FrameBusHost;

// The shell plugin "full-permissions": every window's web view rides on `bus`, and its edges'
// presses read `clock`; both outlive the views.
shell::Plugin full_permissions_plugin(FrameBusHost& bus, const base::Clock& clock);

// Runs the set-up on one web view (main thread).
void apply(shell::Window& window, FrameBusHost& bus);

// The permission policy alone, for a web view the shell did not build (a child web view of a
// window: a standalone window's tab, a panel over the main window). Main thread.
void apply_permission_rule(WebKitWebView* view);

// Whether a page of this URL may use camera, microphone, location and notifications: the
// shell's own pages (and its trusted origins) and the editor on the loopback code-server port,
// the latter only while this process holds that name on the port (net::own_loopback_url).
bool permission_allowed(std::string_view page_url, std::uint16_t code_server_port);

// One permission request as the web view sees it. WebKitGTK names the asking frame only for
// storage access (by its site's domain); camera, microphone, location and notifications may come
// from any frame of the page.
struct PermissionAsk {
  std::string page_url;                    // the web view's address
  std::vector<std::string> frame_origins;  // the origins of the page's frames below the top
  std::optional<std::string> asking_domain;   // storage access: the site of the frame that asks
  std::optional<std::string> current_domain;  // storage access: the page's site
};

// Nothing when the request may be granted; else why not, as the log names it ("<origin>" or
// "<origin>: ..."). Granted when the page is one permission_allowed admits and no frame that
// could be asking is of an origin it does not admit; a storage-access request only for the
// page's own site.
std::optional<std::string> permission_refusal(const PermissionAsk& ask, std::uint16_t code_server_port);

}  // namespace td::webview
