#pragma once

#include "app/lifecycle/run.h"
#include "base/port_config.h"
#include "shell/app_shell.h"
#include "shell/deep_link.h"

namespace td::app {

// The set-up callback: starts every long-lived service, in its fixed order, once, on the main
// thread when the event loop is ready.
void run_setup(const shell::AppHandle& app, shell::DeepLinks& links, const base::PortConfig& ports,
               const RunOptions& options);

}  // namespace td::app
