#pragma once

namespace td::desktop::parts {

// POST /annotate, GET and POST /annotate/hotkey and POST /dictate.
void install_desktop_tool_routes();

}  // namespace td::desktop::parts
