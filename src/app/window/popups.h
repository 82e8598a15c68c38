#pragma once

// Granted popup windows: the windows the editor opens for itself (about: pages and pages on the
// editor's own port). Each stays tied to its opener, keeps to our own and local pages, sends
// outside links to the shell page's picker and opens no windows of its own.

#include <cstddef>
#include <memory>
#include <string>

#include "base/clock.h"
#include "shell/app_shell.h"
#include "shell/window.h"

namespace td::app {

inline constexpr std::size_t kMaxGrantedPopups = 6;
inline constexpr std::string_view kPopupLabelPrefix = "td-popup-";

// The granted popups that exist now (main thread).
std::size_t granted_popups();

// The options of the next popup ("td-popup-{n}", n counting from 0 and never reused), for the
// shell to build as the window the opener's request opened. Main thread.
// Its outside links go out as URL events on the clock, which outlives the popup.
std::shared_ptr<shell::WindowOptions> build_granted_popup(const shell::AppHandle& app,
                                                          const shell::NewWindowRequest& request, base::Clock& clock);

// Once the shell has built the popup: the background, its title following the document, and
// the log line of window.close(). Main thread.
void finish_granted_popup(const std::string& label);

}  // namespace td::app
