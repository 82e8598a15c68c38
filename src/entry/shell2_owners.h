#pragma once

#include "app/lifecycle/relaunch.h"
#include "control/browser_open.h"
#include "control/signin_watch.h"
#include "layout/verbs/layout_verbs.h"

namespace td::entry {

// The shell side's objects of the program (the restart routes' relaunch, ...), each made once and
// handed the program's real boundaries and clock.
struct Shell2Owners {
  app::Relaunch& relaunch;
  const layout::LayoutRoutes& layout_routes;
  control::SigninWatch& signin_watch;
  // The open routes' opener, picker wait and sign-in watch.
  const control::routes::BrowserOpening& browser_opening;
};
// Made on the first call.
Shell2Owners& shell2_owners();

// Puts their routes and callers in place. Called once from install_services().
void install_shell2_owners();

}  // namespace td::entry
