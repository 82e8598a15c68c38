#pragma once

#include "app/lifecycle/timing.h"
#include "core/telemetry/telemetry.h"
#include "shell/app_shell.h"
#include "shell/deep_link.h"
#include "shell/single_instance.h"

namespace td::app {

// The program's links at set-up: registers the scheme for the user, sends every link a later
// start hands over to the pages as "tessaren-deep-link" {url}, and replays the link the program
// was started with as {url, cold: true} after `timing.launch_url_delay`.
void setup_deep_links(const shell::AppHandle& app, shell::DeepLinks& links, const Timing& timing);

// A later start of the program: its link (if any) goes through the deep links; the window the
// user expects comes to the front (reported on `telemetry`). Main thread.
void on_second_start(const shell::AppHandle& app, shell::DeepLinks& links, const shell::SecondStart& start,
                     telemetry::Sender& telemetry);

}  // namespace td::app
