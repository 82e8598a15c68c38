#pragma once

// GET and POST /setup/wslconfig-consent: the set-up page's networking-consent question. Here the
// workspace machine shares the host network, so the routes report state and record answers only.

namespace td::setup {

void install_wslconfig_consent_routes();

}  // namespace td::setup
