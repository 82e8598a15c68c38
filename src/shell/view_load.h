#pragma once

#include <string_view>

// How the program's web views load an address. A load the program starts is marked "none" by the
// engine, as is a navigation a link from another program started and a foreign site redirected;
// so a load of the control API's own pages carries a header the program adds, which no page can
// add to a navigation (a page's script that sets a header sends its Origin too).

typedef struct _WebKitWebView WebKitWebView;

namespace td::shell {

// The header of a load the program's own web view started, and its one value.
inline constexpr std::string_view kOwnWebViewHeader = "x-tessaren-web-view";
inline constexpr std::string_view kOwnWebViewValue = "1";

// An address on the control API's port of the port set (PortConfig::load: http, 127.0.0.1 or
// localhost).
bool is_control_address(std::string_view url);

// Loads the address; a control API address with kOwnWebViewHeader. Main thread only.
void load_in_view(WebKitWebView* view, std::string_view url);

}  // namespace td::shell
