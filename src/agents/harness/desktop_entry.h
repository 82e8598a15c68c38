#pragma once

// A desktop host app (the Grok Bot app) installed as an AppImage by the companion bridge app,
// turned into the user's own menu entry under ~/.local/share, and started from that entry. Every
// call blocks while its child processes run: callers on the run time go through
// base::post_blocking.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace td::agents::harness {

// An Exec value split into its arguments, program first: double quotes group (no escapes), and
// the two-character field codes ("%U", "%f", "%%") are dropped.
std::vector<std::string> exec_argv(std::string_view exec);

struct DesktopEntry {
  std::string text;
  std::string icon;
};
// The AppImage's desktop file made to start the executable: every Exec line names it and is
// followed by its TryExec line; earlier TryExec lines go; line feeds only.
DesktopEntry desktop_entry_for(std::string_view desktop_text, std::string_view executable);

// Whether the system has FUSE 2, which an AppImage needs to run in place.
bool has_fuse2();

// Unpacks the AppImage's desktop file and icons, installs them for the user and refreshes the
// menus: "<menu entry path> (<n> icon file(s))", or why not. Without FUSE 2 the whole AppImage is
// unpacked into ~/.local/share/<name>/app and the entry starts its AppRun.
std::expected<std::string, std::string> linux_desktop_entry_from_appimage(
    const std::string& appimage, const std::function<bool()>& fuse2_present = has_fuse2);

// Starts the program of ~/.local/share/applications/<name>.desktop, not waited for:
// "started <program> (pid <n>)", or why not.
std::expected<std::string, std::string> linux_start_from_menu_entry(std::string_view name);

}  // namespace td::agents::harness
