#include "control/manifest_linux.h"

#include <array>
#include <string>

#include "base/text.h"

namespace td::control::manifest_linux {
namespace {

constexpr std::string_view kNotOnLinux = "Not available on Linux.";
constexpr std::string_view kNoMirrored =
    "Not used on Linux: the workspace machine shares the host network, so there is no mirrored-networking setting.";
constexpr std::string_view kNoGuiApps = "Not used on Linux: the workspace machine has no GUI-apps setting to change.";
constexpr std::string_view kNoRecording = "Native recording is not available on Linux.";

constexpr std::array<LinuxRoute, 64> kRoutes = {{
    {"POST", "/direct/command",
     "Runs a shell command in the systemd-nspawn workspace machine (Velk-Workspace) as the work user and answers its "
     "output. Same as POST /container-exec."},
    {"POST", "/container-exec",
     "Runs {command} in the systemd-nspawn workspace machine (Velk-Workspace) as the work user and answers its output "
     "and exit status."},
    {"POST", "/browser-picker/opened",
     "Records which browser the picker opened a link in, so the picker can offer it first next time. The browsers are "
     "the ones installed on this Linux desktop."},
    {"GET", "/browser-profiles",
     "Lists the browsers installed on this Linux desktop and their profiles, read from each browser's own profile "
     "folder."},
    {"GET", "/workspace/tabs/find",
     "Finds editor tabs by name. The editor is code-server running inside the systemd-nspawn workspace machine."},
    {"POST", "/claude/cli-auth/start",
     "Starts the assisted Claude sign-in: runs the Claude CLI's login inside the workspace machine and opens its "
     "consent page in the user's browser, where the user finishes it."},
    {"POST", "/claude/uia-scan", kNotOnLinux},
    {"GET", "/linux/host-check",
     "Checks what this Linux host needs for Tessaren (systemd-nspawn, the workspace helper and its sudo rule, audio "
     "and video support) and reports what is missing."},
    {"POST", "/linux/host-setup",
     "Installs what the Linux host check found missing; the desktop asks once for the administrator password. "
     "Answers still_missing and whether a restart is needed for video."},
    {"POST", "/dictate",
     "Opens the dictation tool: records from the default microphone and types the transcript into the focused "
     "window."},
    {"POST", "/claude/uia-authorize", kNotOnLinux},
    {"POST", "/claude/authorize-in-browser",
     "Not available on Linux: nothing drives the browser's consent page here. Ask the user to finish the AI "
     "provider's consent page in their browser."},
    {"POST", "/container-delete",
     "The workspace is a systemd-nspawn machine, so there is nothing to remove here. Answer honestly and point at the "
     "reset path."},
    {"POST", "/container-pull-image",
     "The workspace is a systemd-nspawn machine built from Tessaren's own image, so there is no container image to "
     "pull. Answer honestly and point at the reset path."},
    {"GET", "/container-stats",
     "Reports the CPU, memory and disk use of the systemd-nspawn workspace machine."},
    {"POST", "/container/restart", "Alias for /container-restart: restarts the systemd-nspawn workspace machine."},
    {"POST", "/image-delete",
     "The workspace is a systemd-nspawn machine, so there is no container image to delete. Answer honestly and point "
     "at the reset path."},
    {"POST", "/volume-delete",
     "The workspace is a systemd-nspawn machine, so there are no volumes to delete. Answer honestly and point at the "
     "reset path."},
    {"POST", "/files/inject",
     "Writes files {subdir, files: [{name, data (base64)}]} into the project directory of the systemd-nspawn "
     "workspace machine, where the editor and the agents see them at once."},
    {"GET", "/ports/all",
     "Lists every loopback port Tessaren uses and what listens on it. The workspace machine shares the host network, "
     "so its ports are this computer's ports."},
    {"GET", "/setup-status", "Reports the first-run setup state of this Linux host and its workspace machine."},
    {"POST", "/setup/screenshot-mode",
     "Switches the setup panel into screenshot mode (fixed sizes, no animations) for documentation captures."},
    {"GET", "/setup/wslconfig-consent", kNoMirrored},
    {"POST", "/setup/wslconfig-consent", kNoMirrored},
    {"GET", "/gpu",
     "WHICH GPU TESSAREN RENDERS ON (Settings > Tessaren > Performance > GPU). Not applied on Linux: the system picks "
     "the GPU."},
    {"POST", "/gpu",
     "Set the GPU preference {preference: auto|high|low}. Not applied on Linux: the system picks the GPU."},
    {"GET", "/test/help", "Lists the test routes and what each does on Linux."},
    {"GET", "/test/probe-dialogs", kNotOnLinux},
    {"GET", "/test/window-tree", kNotOnLinux},
    {"POST", "/test/click-uia", kNotOnLinux},
    {"POST", "/panes/reload-errors",
     "Reloads every web view pane that shows an error page and reports how many came back and how many are still "
     "down."},
    {"GET", "/webview/frames",
     "Lists the frames of the application's web views as the frame bus sees them; WebKitGTK has no debugging port "
     "here."},
    {"POST", "/webview/link-intercepted",
     "Records a link that a web view intercepted and hands it to the browser picker."},
    {"GET", "/webview/port-check",
     "Not needed on Linux: the workspace machine shares the host's localhost, so a webview on localhost:<port> always "
     "reaches the workspace app. Always answers clash:false."},
    {"POST", "/tbw/close", "Closes a standalone browser window (a GTK window with its own web view)."},
    {"POST", "/workspace/exec",
     "Runs a command in the systemd-nspawn workspace machine through the editor and answers its output."},
    {"GET", "/workspace/health",
     "Reports the health of the systemd-nspawn workspace machine: whether it runs, code-server, the editor extension "
     "and free disk space."},
    {"POST", "/workspace/terminal-profile",
     "Not used on Linux: there is no terminal dropdown profile to manage. Open a workspace shell from the editor's "
     "terminal."},
    {"POST", "/workspace/terminal-profile/remove",
     "Not used on Linux: there is no terminal dropdown profile to manage."},
    {"GET", "/wsl/gui", kNoGuiApps},
    {"POST", "/wsl/gui", kNoGuiApps},
    {"GET", "/wsl/status", "Reports whether the systemd-nspawn workspace machine is running."},
    {"POST", "/wsl/unregister", "Deletes the systemd-nspawn workspace machine and every file in it, permanently."},
    {"GET", "/wsl/wedge", "Not used on Linux: the workspace helper does not wedge the way this check looks for."},
    {"POST", "/wsl/wedge-repair",
     "Not available on Linux. If the workspace is stuck, restart it (POST /container-restart)."},
    {"GET", "/recording/native/capabilities", kNoRecording},
    {"GET", "/recording/native/sources", kNoRecording},
    {"POST", "/recording/native/start", kNoRecording},
    {"POST", "/recording/native/stop", kNoRecording},
    {"POST", "/recording/native/reset", kNoRecording},
    {"GET", "/recording/native/status", kNoRecording},
    {"GET", "/system/reboot-state",
     "Pending reboot state. Always null on Linux: Tessaren setup never needs a reboot here."},
    {"POST", "/system/reboot",
     "Reboots the computer through the session manager (systemd-logind). Every open application closes."},
    {"GET", "/system/care",
     "Lists the system-care actions of this Linux host (free space, swap, updates, restart needed) and their state."},
    {"POST", "/system/care/<action>",
     "Runs one system-care action on this Linux host (free space, add swap, install updates and others); steps that "
     "need root ask the desktop for the password once."},
    {"GET", "/system/restart-needed",
     "Reports whether updated system libraries need a restart of Tessaren or of the computer, from the package "
     "manager's reboot-required marker and the libraries Tessaren has loaded."},
    {"POST", "/system/relogin",
     "Logs the user out of the desktop session through the session manager. Every open application closes."},
    {"POST", "/system/restart-tessaren", "Restart Tessaren so it picks up updated system libraries: {nonce}."},
    {"POST", "/system/restart-needed/later", "Hides the restart-needed notice until the next check finds it again."},
    {"GET", "/annotate/hotkey",
     "Reports whether the desktop shortcut that opens the annotate tool is registered with the desktop environment."},
    {"POST", "/annotate/hotkey",
     "Registers or removes {enabled} the desktop shortcut that opens the annotate tool, as a custom shortcut of the "
     "desktop environment."},
    {"POST", "/system/cancel-reboot", "Not used on Linux: Tessaren never schedules a reboot here."},
    {"GET", "/_manifest",
     "Lists every control API route with its method, path, category and description. Descriptions say how a route "
     "behaves on Linux; routes that do nothing on Linux are left out."},
    {"POST", "/claude/authorize-tab-enter",
     "Part of the assisted Claude sign-in: confirms the consent page in the browser tab the sign-in opened, once the "
     "user has signed in there."},
}};

}  // namespace

std::optional<std::string_view> linux_route_description(std::string_view method, std::string_view path) {
  for (const LinuxRoute& route : kRoutes) {
    if (route.method == method && route.path == path) return route.description;
  }
  return std::nullopt;
}

bool linux_hidden(std::string_view path, std::string_view description) {
  if (path.starts_with("/wsl/")) return true;
  const std::string_view start = base::trim_start(description);
  return base::istarts_with(start, "not used on linux") || base::istarts_with(start, "not available on linux");
}

std::span<const LinuxRoute> linux_routes() { return kRoutes; }

}  // namespace td::control::manifest_linux
