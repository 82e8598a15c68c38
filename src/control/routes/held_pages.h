#pragma once

#include <string_view>

// The pages the program itself holds, so that any web view, iframe or browser tab can open them
// by URL: the welcome page, the dock app's launch placeholder, the loading graphic, the title-bar
// widget's placeholder, and the icon.

namespace td::control::routes {

std::string_view welcome_page();
std::string_view dock_launch_page();
std::string_view orbital_loader_page();
std::string_view widget_launch_page();
// A 32 by 32 PNG image.
std::string_view favicon_png();

}  // namespace td::control::routes
