#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Started outside a graphical session (from a terminal without DISPLAY, a service, a launcher
// that dropped the environment), the program takes over the session variables of a desktop
// shell that runs for the same user.
namespace td::entry {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The nine variables that make up a desktop session, DISPLAY first.
const std::vector<std::string>& session_variable_names();

// Exact, case-sensitive comparison with the shells' names as /proc/<pid>/comm gives them.
bool is_desktop_shell_name(std::string_view comm);

// The session variables of one process's environment block (NUL-separated NAME=value items), in
// block order; items that are not UTF-8, have no "=" or an empty value are left out.
EnvPairs session_vars_from_environ(std::string_view block);

// The owner of <proc_root>/self; 4294967295 (matches nobody) when it cannot be read.
uid_t own_uid_from_proc(const std::filesystem::path& proc_root);

// Scans <proc_root> for the first desktop shell owned by `uid` whose environment has DISPLAY or
// WAYLAND_DISPLAY, and returns its session variables.
std::optional<EnvPairs> find_desktop_session(const std::filesystem::path& proc_root, uid_t uid);

// Sets each pair whose variable is absent or empty here and returns the line that reports the
// adoption (naming every pair, also those left unchanged).
std::string apply_session_vars(const EnvPairs& pairs);

inline constexpr std::string_view kNoDesktopSessionMessage =
    "Velk Tessaren needs your desktop session, and none is running for this user (no DISPLAY or "
    "WAYLAND_DISPLAY, and no desktop shell found). Log in to the desktop, then start Tessaren "
    "from its menu.";

enum class SessionOutcome {
  present,   // DISPLAY or WAYLAND_DISPLAY was already there
  adopted,   // a desktop shell's session was taken over
  none,      // no session, and the run goes on without one
  required,  // no session and no arguments: the process must end with status 2
};

// Adopts a desktop session when DISPLAY and WAYLAND_DISPLAY are both absent or empty, printing
// what happened to standard error. `has_arguments`: the process got more than its own path.
SessionOutcome ensure_desktop_session(bool has_arguments,
                                      const std::filesystem::path& proc_root = "/proc");

}  // namespace td::entry
