#pragma once

// The launcher icon's progress bar, through the desktop's launcher-entry signal
// (com.canonical.Unity.LauncherEntry "Update" on the session bus) for this application's desktop
// entry. The signals go out one after another in the order of the calls, from the blocking pool.

#include <optional>

namespace td::shell {

inline constexpr const char* kLauncherEntryPath = "/com/velk/tessaren/launcher";

// progress: a fraction from 0 to 1 shows the bar at that value; none hides it. Returns at once;
// a failure to reach the bus is silent.
void send_launcher_progress(std::optional<double> progress);

}  // namespace td::shell
