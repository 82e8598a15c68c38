#include "control/routes/manifest_route.h"

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "control/answers.h"
#include "control/manifest_linux.h"
#include "control/route_catalogue.h"
#include "control/routes/route_families.h"
#include "control/safety.h"

namespace td::control::routes {
namespace {

struct CuratedEntry {
  std::string_view method;
  std::string_view path;
  std::string_view visibility;
  // "name type" pairs separated by "; ", a trailing "!" on the type marks it required.
  std::string_view args;
  std::string_view description;
};

// The entries written by hand, richer than the catalogue's one-liners; they come first and win
// over the catalogue's rows for the same route.
constexpr std::array<CuratedEntry, 63> kCurated = {{
    {"GET", "/health", "public", "", "Health check (HTTP 200 when TD is up)."},
    {"GET", "/buildinfo", "public", "", "Running build git SHA + build metadata."},
    {"POST", "/app/restart", "public", "",
     "Kill and respawn TD in about 600 ms. The answer is sent first; poll GET /health to see it come back."},
    {"POST", "/app/relaunch-frontend", "public", "",
     "Relaunch the TD GUI in about 600 ms (kill + respawn). Only works while the GUI answers."},
    {"GET", "/ui/actions", "public", "", "The UI actions the main window registered, with their ids and arguments."},
    {"POST", "/ui/invoke", "public", "id string!; args object; timeout_ms number",
     "Run one UI action by id in the main window and wait for its result (timeout_ms, default 10000)."},
    {"POST", "/api-explorer/open", "public", "",
     "Open (or bring to the front) the API Explorer window: every endpoint documented and runnable."},
    {"POST", "/tbw/open", "public", "url string!", "Open a URL in a standalone Tessaren browser window."},
    {"GET", "/tbw/state", "public", "label string!", "Tabs, address and title of a standalone browser window."},
    {"POST", "/tbw/close", "public", "label string!", "Close a standalone browser window."},
    {"POST", "/tbw/nav", "public", "label string!; action string!; url string",
     "Navigate a standalone browser window: back, forward, reload, go {url}, move, new-tab, switch-tab, close-tab."},
    {"GET", "/editor/state", "public", "", "The editor state machine's current state and what it is waiting for."},
    {"POST", "/editor/audit-prompt", "public", "prefix string!",
     "Check whether the editor's chat composer holds a prompt that starts with {prefix}."},
    {"POST", "/editor/normalize", "public", "activate_ordinal number",
     "Bring the editor into its normal layout; with {activate_ordinal} also activate that Claude tab."},
    {"POST", "/editor/bars", "public", "primary string; secondary string",
     "Set what the editor's primary and secondary side bars show."},
    {"POST", "/window/foreground", "public", "", "Raise and focus the main TD window."},
    {"GET", "/setup/state", "public", "", "Setup cascade state: never-run | in-progress | complete."},
    {"POST", "/setup/state", "public", "state string!",
     "Set setup state (e.g. 'never-run' to make next launch a first run)."},
    {"POST", "/setup/run-all", "public", "force boolean",
     "Run every pending install step in order ({force: true} runs them all again)."},
    {"POST", "/setup/run-step", "public", "id string!", "Run a single install step by id."},
    {"POST", "/setup/panel/show", "public", "", "Show the set-up panel in the main window."},
    {"POST", "/setup/screenshot-mode", "public", "enabled boolean!",
     "Switch the set-up panel into screenshot mode (fixed sizes, no animations) or back."},
    {"GET", "/setup/screenshot-mode", "public", "", "Whether the set-up panel is in screenshot mode."},
    {"POST", "/setup/virgin-reset", "public", "options object",
     "Reset the workspace to a fresh install with the given options. Irreversible."},
    {"GET", "/virgin-reset-progress", "public", "", "Progress of a running virgin reset."},
    {"GET", "/wsl/status", "public", "", "Whether the workspace machine is registered and running."},
    {"POST", "/wsl/unregister", "public", "", "Delete the workspace machine and every file in it."},
    {"GET", "/workspace/health", "public", "",
     "Health of the workspace: the machine, code-server, the editor extension and free disk space."},
    {"POST", "/workspace/terminal-profile", "public", "", "Add the workspace shell to the terminal dropdown."},
    {"POST", "/workspace/terminal-profile/remove", "public", "",
     "Remove the workspace shell from the terminal dropdown."},
    {"POST", "/workspace/check-updates", "public", "", "Check whether a newer editor is available."},
    {"POST", "/workspace/apply-updates", "public", "",
     "Apply pending editor updates: restarts code-server and reloads the editor."},
    {"GET", "/updater/status", "public", "", "The updater's state: current and available versions, download progress."},
    {"POST", "/updater/install", "public", "",
     "Install the downloaded Tessaren update and relaunch. Only on the user's explicit consent."},
    {"GET", "/claude/sample-prompts", "public", "", "The sample prompts offered to new users, with their ids."},
    {"POST", "/claude/sample-prompt", "public", "id string!", "Send one of the sample prompts to Claude by id."},
    {"POST", "/claude/open", "public", "", "Open the Claude Code chat panel."},
    {"POST", "/claude/new-conversation", "public", "", "Start a fresh Claude conversation."},
    {"POST", "/claude/new-chat-and-send", "public", "text string!; typed boolean; submit boolean; delay_ms number",
     "Start a new Claude conversation and put {text} in it, typed or pasted, submitted or not."},
    {"POST", "/claude/wipe-creds", "public", "backup boolean",
     "Remove the stored Claude credentials; the user has to sign in again."},
    {"POST", "/claude/remote-control", "public", "name string", "Start a Claude remote-control session."},
    {"POST", "/claude/find-auth-button", "public", "", "Find the sign-in button of the Claude panel and report it."},
    {"POST", "/claude/start-auth", "public", "", "Click the Claude sign-in button."},
    {"POST", "/claude/authorize-in-browser", "public",
     "timeout_ms number; dry_run boolean; fresh boolean; oauth_url string",
     "Confirm the provider's consent page in the user's browser."},
    {"POST", "/claude/uia-authorize", "public", "window_title string; timeout_ms number",
     "Confirm the consent dialog through the desktop's accessibility interface."},
    {"POST", "/claude/uia-scan", "public", "window_title string",
     "Scan a window through the desktop's accessibility interface."},
    {"GET", "/claude/auth-page-state", "public", "", "What the Claude sign-in page shows now."},
    {"GET", "/claude/conversation-state", "public", "",
     "State of the foreground Claude conversation and the agent questions waiting for an answer."},
    {"GET", "/claude/auth-check", "public", "", "Deep Claude auth check with token expiry."},
    {"GET", "/claude/status", "public", "", "Claude Code install, auth and session status."},
    {"POST", "/claude/type-and-submit", "public", "message string!; delay_ms number",
     "Type {message} into Claude character by character and submit it."},
    {"POST", "/eval", "internal", "js string!", "Evaluate JavaScript in the application's page and answer its result."},
    {"POST", "/iframe-eval", "internal", "js string!; contextIndex number",
     "Evaluate JavaScript in a frame of the Claude chat, chosen by {contextIndex}."},
    {"POST", "/eval-in", "internal", "target string; js string!; frame string|number; awaitPromise boolean",
     "Evaluate JavaScript in a target (shell, workbench, wiki, webview) and frame, optionally awaiting a promise."},
    {"POST", "/reload-vscode", "internal", "", "Hard-reload the editor page."},
    {"POST", "/container-exec", "internal", "command string!",
     "Run {command} in the workspace as the work user and answer its output."},
    {"GET", "/recording/native/capabilities", "public", "", "What native screen recording can do here."},
    {"GET", "/recording/native/sources", "public", "", "The screens and windows native recording can capture."},
    {"POST", "/recording/native/start", "public",
     "source string; engine string; cursor boolean; border boolean; codec string; container string; fps number; "
     "mic boolean; maxSeconds number; reason string",
     "Start a native screen recording of a screen or window."},
    {"POST", "/recording/native/stop", "public", "", "Stop the native screen recording and answer its file."},
    {"GET", "/recording/native/status", "public", "", "Whether a native recording runs, and for how long."},
    {"GET", "/capture/availability", "public", "",
     "Whether screen capture is free to use now, and which way of capturing is recommended."},
    {"POST", "/ui/toast", "public", "message string!; type string; duration number; groupId string; detail string",
     "Show a toast in the TD UI on demand (info|success|warning|error; duration ms, 0=persistent; groupId+detail "
     "coalesce related toasts). Emits the td-toast event the main window renders via toastStore."},
}};

nlohmann::json args_object(std::string_view args_text) {
  nlohmann::json args = nlohmann::json::object();
  while (!args_text.empty()) {
    std::size_t end = args_text.find("; ");
    std::string_view one = args_text.substr(0, end);
    args_text = end == std::string_view::npos ? std::string_view{} : args_text.substr(end + 2);
    std::size_t blank = one.find(' ');
    std::string_view name = one.substr(0, blank);
    std::string_view type = one.substr(blank + 1);
    bool required = type.ends_with('!');
    if (required) type.remove_suffix(1);
    args[std::string(name)] = {{"required", required}, {"type", type}};
  }
  return args;
}

}  // namespace

nlohmann::json manifest_endpoints() {
  nlohmann::json endpoints = nlohmann::json::array();
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const CuratedEntry& entry : kCurated) {
    seen.emplace(entry.method, entry.path);
    endpoints.push_back({{"args", args_object(entry.args)},
                         {"description", entry.description},
                         {"method", entry.method},
                         {"path", entry.path},
                         {"visibility", entry.visibility}});
  }
  for (const CatalogueRow& row : route_catalogue()) {
    if (!seen.emplace(row.method, row.path).second) continue;
    endpoints.push_back({{"args", nlohmann::json::object()},
                         {"category", row.category},
                         {"description", row.doc},
                         {"method", row.method},
                         {"path", row.path},
                         {"visibility", "public"}});
  }

  nlohmann::json kept = nlohmann::json::array();
  for (nlohmann::json& entry : endpoints) {
    const std::string& method = entry["method"].get_ref<const std::string&>();
    const std::string& path = entry["path"].get_ref<const std::string&>();
    if (auto linux_text = manifest_linux::linux_route_description(method, path)) entry["description"] = *linux_text;
    if (manifest_linux::linux_hidden(path, entry["description"].get_ref<const std::string&>())) continue;
    if (auto tier = safety::classify(method.empty() ? "GET" : method, path)) {
      entry["safety"] = safety::label(tier->tier);
      entry["safety_note"] = tier->consequence;
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}

nlohmann::json manifest_answer() {
  nlohmann::json endpoints = manifest_endpoints();
  std::string note = fmt::format(
      "Complete route catalog ({} endpoints): curated rich entries + the full auto-generated table "
      "(scripts/gen-manifest.py). Generated entries carry a 'category' for the API Explorer's tabs. "
      "visibility:internal skipped on VB's public build; destructive paths denied by TD_API_PUBLIC_DENYLIST.",
      endpoints.size());
  return {{"_hints",
           {{"note", note},
            {"related", {"/health", "/api-explorer/open"}},
            {"safety",
             "Entries may carry safety: catastrophic (409-gated for headless callers, requires ?confirm=1; "
             "irreversible, e.g. workspace wipe/reboot) | destructive (kills/restarts real state, never call "
             "speculatively) | disruptive (user-visible, clean up after yourself). safety_note says exactly what it "
             "does to the user. Unlabeled = safe to call."}}},
          {"endpoints", std::move(endpoints)},
          {"version", "1.0.0"}};
}

namespace {

constexpr Feature kManifest{"control", "The route manifest"};

boost::asio::awaitable<DispatchResult> get_manifest(RouteCall&) { co_return ok_json(manifest_answer()); }

}  // namespace

void register_manifest_route(RouteTable& table) { table.add(kManifest, Method::Get, "/_manifest", &get_manifest); }

}  // namespace td::control::routes
