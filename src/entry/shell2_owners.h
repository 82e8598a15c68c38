#pragma once

#include "app/lifecycle/relaunch.h"
#include "control/browser_open.h"
#include "control/signin_watch.h"
#include "control/url_opener.h"
#include "layout/verbs/layout_verbs.h"

namespace td::entry {

// The shell side's objects of the program (the restart routes' relaunch, ...), each made once and
// handed the program's real boundaries and clock.
struct Shell2Owners {
  app::Relaunch& relaunch;
  const layout::LayoutRoutes& layout_routes;
  control::SigninWatch& signin_watch;
  // The program's URL opener: the desktop's browsers and default handler on the program's clock.
  // The open routes, the pages' commands, set-up's sign-in window and the Claude sign-in open
  // through it.
  const control::UrlOpener& url_opener;
  // The open routes' opener, census of the running browsers, picker wait and sign-in watch.
  const control::routes::BrowserOpening& browser_opening;
};
// Made on the first call.
Shell2Owners& shell2_owners();

// Puts their routes and callers in place. Called once from install_services().
void install_shell2_owners();

}  // namespace td::entry
