#pragma once

// Addresses the web views never open themselves: URL events to the shell page's picker, and
// mail and phone links to the desktop's default application (or the clipboard).

#include <string>
#include <string_view>

#include "base/clock.h"
#include "shell/app_shell.h"

namespace td::app {

// Hands the address to the main window's shell page as "tessaren-open-url" (or
// "tessaren-open-url-force" when shift_held) {shiftHeld, trigger, url}, 200 ms later from a
// short-lived thread; dropped when there is no main web view. Returns at once; the wait goes by
// the clock, which outlives it.
void dispatch_url_event(const shell::AppHandle& app, std::string url, std::string trigger, bool shift_held,
                        base::Clock& clock);

// Opens a mail or phone link (scheme from linux_app_scheme) with the desktop's default
// application; without one, copies the address to the clipboard and raises a warning toast.
// Main thread.
void linux_open_app_link(const shell::AppHandle& app, std::string_view link, std::string_view scheme);

}  // namespace td::app
