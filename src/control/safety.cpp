#include "control/safety.h"

#include <array>

#include <fmt/format.h>

#include "control/route_keys.h"

namespace td::control::safety {
namespace {

using namespace keys;

// Every path of a rule is classified whatever the method (GET aside), so one key stands for all
// the routes on its path.
struct Rule {
  SafetyTier tier;
  std::array<RouteKey, 7> routes;  // unused places stay empty
  std::string_view consequence;
};

using enum SafetyTier;

constexpr std::string_view kAnyDelete = "PERMANENTLY DELETES the target and its data";

// Requests that have no row of their own: the system-care actions, all answered by the family of
// POST /system/care/, and the old developer toolbar.
constexpr RouteKey kCareReboot{Method::Post, "/system/care/reboot"};
constexpr RouteKey kCareRelogin{Method::Post, "/system/care/relogin"};
constexpr RouteKey kCareRestartTessaren{Method::Post, "/system/care/restart-tessaren"};
constexpr RouteKey kDevToolbar{Method::Post, "/dev-toolbar"};

// Tried for every method but GET, in order; the "-delete" suffix rule sits between these and the
// destructive rows.
constexpr std::array<Rule, 7> kCatastrophic = {{
    {Catastrophic, {kPostVirginReset, kPostSetupVirginReset, kPostSetupPanelRunVirginReset},
     "IRREVERSIBLY WIPES the user's entire workspace: the systemd-nspawn workspace machine, every file in it, and "
     "their sign-ins. A factory reset of their working environment"},
    {Catastrophic, {kPostConfigReset}, "WIPES TD's configuration back to factory defaults"},
    {Catastrophic, {kPostSystemReboot, kCareReboot},
     "REBOOTS the user's ENTIRE COMPUTER: every app they have open, not just TD"},
    {Catastrophic, {kPostSystemRelogin, kCareRelogin},
     "LOGS THE USER OUT of their desktop: every app they have open closes, not just TD"},
    {Catastrophic, {kPostWslUnregister}, "DELETES the Velk-Workspace machine and EVERY file inside it, permanently"},
    {Catastrophic, {kPostClaudeWipeCreds}, "DESTROYS the user's Claude sign-in: they will have to re-authenticate"},
    {Catastrophic, {kPostSetupPanelWipeKeepAuth},
     "WIPES the user's entire workspace (all files, the workspace machine), keeping only auth"},
}};

constexpr std::array<Rule, 11> kDestructive = {{
    {Destructive, {kPostSystemRestartTessaren, kCareRestartTessaren, kPostAppRestart, kPostAppRelaunchFrontend},
     "kills and respawns TD itself: every TD window closes out from under the user"},
    {Destructive, {kPostReloadVscode}, "hard-reloads the user's editor: any unsaved editor UI state is gone"},
    {Destructive, {kPostContainerStop, kPostContainerRestart, kPostContainerRestartAlias},
     "stops/restarts the user's workspace machine: their live session drops"},
    {Destructive, {kPostWorkspaceApplyUpdates},
     "restarts code-server and reloads the editor: the user's session reconnects from scratch"},
    {Destructive, {kPostSetupRunAll},
     "re-runs the ENTIRE setup cascade: on an already-working machine this can clobber live state"},
    {Destructive, {kPostSetupRunStep}, "runs a real setup step against the user's live machine"},
    {Destructive, {kDeleteSetupTrigger, kPostSetupCountdown, kPostSetupForceClose},
     "drives the setup cascade on the user's live machine"},
    {Destructive, {kPostSetupWslconfigConsent},
     "records the user's mirrored-networking answer; on Linux the workspace shares the host network, so nothing "
     "else changes"},
    {Destructive, {kPostSetupState},
     "rewrites setup state: 'never-run' makes TD's next launch redo the whole first-run setup"},
    {Destructive, {kPostClaudeTabsCloseAll}, "closes EVERY Claude conversation tab the user has open"},
    {Destructive, {kPostUpdaterInstall},
     "applies a TD update and RELAUNCHES the app: only ever on explicit user consent"},
}};

constexpr std::array<Rule, 15> kDisruptive = {{
    {Disruptive,
     {kPostClaudeSend, kPostClaudeSubmit, kPostClaudeInject, kPostClaudeInjectMessage, kPostClaudeTypeAndSubmit,
      kPostClaudeNewChatAndSend, kPostClaudeOpenWithMessage},
     "types into and/or SUBMITS the user's REAL Claude chat: this SPENDS a real user turn"},
    {Disruptive, {kPostClaudeFocus, kPostClaudeEnsureOpen, kPostClaudeInjectCreds, kPostClaudeRemoteControl},
     "manipulates the user's live Claude panel"},
    {Disruptive,
     {kPostClaudeStartAuth, kPostClaudeTriggerAuth, kPostClaudeUiaAuthorize, kPostClaudeAuthorizeTabEnter,
      kPostClaudeAuthorizeInBrowser},
     "drives a REAL browser auth flow on the user's machine (windows can open; blind calls have sprayed OAuth "
     "windows before)"},
    {Disruptive, {kPostClick, kPostMouseClick, kPostAiCursorMove, kPostAiCursorClick},
     "moves/clicks a visible cursor on the user's screen"},
    {Disruptive, {kPostTbwOpen, kPostDevtools, kDevToolbar, kPostApiExplorerOpen},
     "opens a window on the user's desktop"},
    {Disruptive, {kPostOpenUrl, kPostOpenInProfile}, "opens a page in one of the user's browsers"},
    {Disruptive, {kPostDemoRun, kPostStartOauthProxy}, "runs a visible flow on the user's machine"},
    {Disruptive, {kPostUiToast}, "shows a visible toast in the user's TD window"},
    {Disruptive, {kPostWindowShow}, "reopens the Tessaren window from the tray and brings it to the front"},
    {Disruptive, {kPostWindowForeground}, "yanks the TD window to the foreground, stealing the user's focus"},
    {Disruptive, {kPostFilesInject}, "injects files into the user's workspace"},
    {Disruptive, {kPostProxyRestart},
     "drops every panel served through the reverse proxy for up to 35 s while it rebinds"},
    {Disruptive, {kPostSetupPanelShow, kPostSetupPanelShowVirginReset},
     "pops the setup panel over whatever the user is doing"},
    {Disruptive, {kPostRecordingNativeStart}, "starts RECORDING the user's screen"},
    {Disruptive, {kPostWorkspaceTabsActivate, kPostVscodeHideActivityItems}, "rearranges the user's live editor UI"},
}};

template <std::size_t N>
std::optional<Classification> match(const std::array<Rule, N>& rules, std::string_view path) {
  for (const Rule& rule : rules) {
    for (const RouteKey& route : rule.routes) {
      if (!route.path.empty() && route.path == path) return Classification{rule.tier, rule.consequence};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view label(SafetyTier tier) {
  switch (tier) {
    case Catastrophic: return "catastrophic";
    case Destructive: return "destructive";
    case Disruptive: return "disruptive";
  }
  return "disruptive";
}

std::optional<Classification> classify_str(std::string_view method, std::string_view path) {
  if (method != "GET") {
    if (auto c = match(kCatastrophic, path)) return c;
    if (path.ends_with("-delete")) return Classification{Catastrophic, kAnyDelete};
    if (auto c = match(kDestructive, path)) return c;
  }
  return match(kDisruptive, path);
}

nlohmann::json gate_refusal(std::string_view consequence, std::string_view method, std::string_view path) {
  return {
      {"ok", false},
      {"error", "confirmation_required"},
      {"_safety",
       {
           {"level", "catastrophic"},
           {"warning", fmt::format("STOP. {} {} {}. This is IRREVERSIBLE, destroys real user state, and is almost "
                                   "NEVER what you want. Do not call it just because it looks related to your task.",
                                   method, path, consequence)},
           {"confirm", fmt::format("ONLY if the user explicitly asked for exactly this, prove intent by re-calling "
                                   "with ?confirm=1: e.g. {} {}?confirm=1",
                                   method, path)},
           {"instead",
            "Exploring or testing? Use the GET endpoints, GET /_manifest, or the API Explorer (POST "
            "/api-explorer/open). Read the tessaren-api skill's Safety section first."},
       }},
  };
}

nlohmann::json hint(const Classification& c) {
  std::string warning;
  switch (c.tier) {
    case Catastrophic:
      warning = fmt::format(
          "You just ran a CATASTROPHIC endpoint: it {}. This was irreversible. If the user did not EXPLICITLY ask "
          "for exactly this, tell them immediately what happened.",
          c.consequence);
      break;
    case Destructive:
      warning = fmt::format(
          "DESTRUCTIVE endpoint: this call just {}. Never call this speculatively, in a sweep, or 'to see what "
          "happens': only when the user explicitly wanted it. If that wasn't the case, tell the user what you did.",
          c.consequence);
      break;
    case Disruptive:
      warning = fmt::format(
          "User-visible: this call {}. The user can see this. Clean up after yourself (close windows you opened, "
          "stop recordings you started): see the tessaren-api skill's Safety section.",
          c.consequence);
      break;
  }
  return {{"level", label(c.tier)}, {"warning", warning}};
}

}  // namespace td::control::safety
