#include "control/safety.h"

#include <array>

#include <fmt/format.h>

namespace td::control::safety {
namespace {

struct Rule {
  SafetyTier tier;
  std::array<std::string_view, 7> paths;  // unused places stay empty
  std::string_view consequence;
};

using enum SafetyTier;

constexpr std::string_view kAnyDelete = "PERMANENTLY DELETES the target and its data";

// Tried for every method but GET, in order; the "-delete" suffix rule sits between these and the
// destructive rows.
constexpr std::array<Rule, 7> kCatastrophic = {{
    {Catastrophic, {"/virgin-reset", "/setup/virgin-reset", "/setup/panel/run-virgin-reset"},
     "IRREVERSIBLY WIPES the user's entire workspace: the systemd-nspawn workspace machine, every file in it, and "
     "their sign-ins. A factory reset of their working environment"},
    {Catastrophic, {"/config-reset"}, "WIPES TD's configuration back to factory defaults"},
    {Catastrophic, {"/system/reboot", "/system/care/reboot"},
     "REBOOTS the user's ENTIRE COMPUTER: every app they have open, not just TD"},
    {Catastrophic, {"/system/relogin", "/system/care/relogin"},
     "LOGS THE USER OUT of their desktop: every app they have open closes, not just TD"},
    {Catastrophic, {"/wsl/unregister"}, "DELETES the Velk-Workspace machine and EVERY file inside it, permanently"},
    {Catastrophic, {"/claude/wipe-creds"}, "DESTROYS the user's Claude sign-in: they will have to re-authenticate"},
    {Catastrophic, {"/setup/panel/wipe-keep-auth"},
     "WIPES the user's entire workspace (all files, the workspace machine), keeping only auth"},
}};

constexpr std::array<Rule, 11> kDestructive = {{
    {Destructive, {"/system/restart-tessaren", "/system/care/restart-tessaren", "/app/restart", "/app/relaunch-frontend"},
     "kills and respawns TD itself: every TD window closes out from under the user"},
    {Destructive, {"/reload-vscode"}, "hard-reloads the user's editor: any unsaved editor UI state is gone"},
    {Destructive, {"/container-stop", "/container-restart", "/container/restart"},
     "stops/restarts the user's workspace machine: their live session drops"},
    {Destructive, {"/workspace/apply-updates"},
     "restarts code-server and reloads the editor: the user's session reconnects from scratch"},
    {Destructive, {"/setup/run-all"},
     "re-runs the ENTIRE setup cascade: on an already-working machine this can clobber live state"},
    {Destructive, {"/setup/run-step"}, "runs a real setup step against the user's live machine"},
    {Destructive, {"/setup/trigger", "/setup/countdown", "/setup/force-close"},
     "drives the setup cascade on the user's live machine"},
    {Destructive, {"/setup/wslconfig-consent"},
     "records the user's mirrored-networking answer; on Linux the workspace shares the host network, so nothing "
     "else changes"},
    {Destructive, {"/setup/state"},
     "rewrites setup state: 'never-run' makes TD's next launch redo the whole first-run setup"},
    {Destructive, {"/claude/tabs/close-all"}, "closes EVERY Claude conversation tab the user has open"},
    {Destructive, {"/updater/install"},
     "applies a TD update and RELAUNCHES the app: only ever on explicit user consent"},
}};

constexpr std::array<Rule, 15> kDisruptive = {{
    {Disruptive,
     {"/claude/send", "/claude/submit", "/claude/inject", "/claude/inject-message", "/claude/type-and-submit",
      "/claude/new-chat-and-send", "/claude/open-with-message"},
     "types into and/or SUBMITS the user's REAL Claude chat: this SPENDS a real user turn"},
    {Disruptive, {"/claude/focus", "/claude/ensure-open", "/claude/inject-creds", "/claude/remote-control"},
     "manipulates the user's live Claude panel"},
    {Disruptive,
     {"/claude/start-auth", "/claude/trigger-auth", "/claude/uia-authorize", "/claude/authorize-tab-enter",
      "/claude/authorize-in-browser"},
     "drives a REAL browser auth flow on the user's machine (windows can open; blind calls have sprayed OAuth "
     "windows before)"},
    {Disruptive, {"/click", "/mouse-click", "/ai-cursor/move", "/ai-cursor/click"},
     "moves/clicks a visible cursor on the user's screen"},
    {Disruptive, {"/tbw/open", "/devtools", "/dev-toolbar", "/api-explorer/open"}, "opens a window on the user's desktop"},
    {Disruptive, {"/open-url", "/open-in-profile"}, "opens a page in one of the user's browsers"},
    {Disruptive, {"/demo/run", "/start-oauth-proxy"}, "runs a visible flow on the user's machine"},
    {Disruptive, {"/ui/toast"}, "shows a visible toast in the user's TD window"},
    {Disruptive, {"/window/show"}, "reopens the Tessaren window from the tray and brings it to the front"},
    {Disruptive, {"/window/foreground"}, "yanks the TD window to the foreground, stealing the user's focus"},
    {Disruptive, {"/files/inject"}, "injects files into the user's workspace"},
    {Disruptive, {"/proxy/restart"}, "drops every panel served through the reverse proxy for up to 35 s while it rebinds"},
    {Disruptive, {"/setup/panel/show", "/setup/panel/show-virgin-reset"}, "pops the setup panel over whatever the user is doing"},
    {Disruptive, {"/recording/native/start"}, "starts RECORDING the user's screen"},
    {Disruptive, {"/workspace/tabs/activate", "/vscode/hide-activity-items"}, "rearranges the user's live editor UI"},
}};

template <std::size_t N>
std::optional<Classification> match(const std::array<Rule, N>& rules, std::string_view path) {
  for (const Rule& rule : rules) {
    for (std::string_view p : rule.paths) {
      if (!p.empty() && p == path) return Classification{rule.tier, rule.consequence};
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
