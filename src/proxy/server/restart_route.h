#pragma once

// POST /proxy/restart on the control API: stops the proxy's listener so that its supervisor
// rebinds it; the answer does not wait for the rebind.

namespace td::proxy {

void install_restart_route();

}  // namespace td::proxy
