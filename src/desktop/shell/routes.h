#pragma once

namespace td::desktop::parts {

// GET /linux/host-check, POST /linux/host-setup, GET /startup/launch-on-boot, GET and POST /gpu.
void install_shell_routes();

}  // namespace td::desktop::parts
