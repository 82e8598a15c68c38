/*
 * Defines the set-up steps and joins them with their stored states for display. One fixed table
 * holds the step definitions and another maps ids to phase texts; the listed steps are a filtered
 * copy of the first, chosen with the diagnostics switch. The row builder loads the store, walks
 * the listed steps in order and attaches a state and a phase to each. Step ids tie the tables and
 * the store together, so an id must be spelt the same in all of them.
 */
#include "core/setup/store/step_list.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/dirs.h"
#include "core/setup/store/step_store.h"

namespace td::setup {

namespace {

// Holds more ids than all_step_defs: "start-relay" and "welcome", for example, have a text here
// but no definition. Several ids share one text, so a text can't serve as a key. The count must
// match the rows: a further row without a higher count doesn't compile, and a count set too high
// adds a pair of empty strings at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kPhases = {{
    {"ensure-wsl", "Getting this computer ready to run your workspace"},
    {"ensure-docker", "Getting this computer ready to run your workspace"},
    {"ensure-workspace", "Building your workspace, the Linux computer your AIs work in"},
    {"wait-codeserver", "Starting VS Code inside your workspace"},
    {"start-relay", "Connecting your workspace to this computer"},
    {"os-baseline", "Adding a few system tools your workspace needs"},
    {"update-packages", "Updating your Velk tools to the latest versions"},
    {"activate-editor", "Opening your editor"},
    {"set-env-vars", "Connecting your workspace to your Velk account"},
    {"inject-api-key", "Connecting your workspace to your Velk account"},
    {"configure-vscode", "Setting up your editor's look and layout"},
    {"install-brand-fonts", "Installing the Velk fonts"},
    {"install-claude-cli", "Making sure Claude is ready to use"},
    {"claude-auth", "Making sure Claude is ready to use"},
    {"ensure-velk-bridge-cli", "Checking for Velk Bridge on this computer"},
    {"test-direct-connect", "Connecting your workspace to this computer"},
    {"test-relay", "Connecting your workspace to this computer"},
    {"test-velk-cli", "Checking your workspace can reach Velk"},
    {"ensure-sse", "Double-checking that everything works"},
    {"verify-workspace", "Double-checking that everything works"},
    {"verify-setup", "Double-checking that everything works"},
    {"welcome", "Opening your welcome page"},
    {"open-welcome", "Opening your welcome page"},
}};

}  // namespace

bool setup_diagnostics_wanted() {
  // Any other value, even "0", falls through to the file check, so the variable can turn
  // diagnostics on but can't override an existing flag file.
  if (const char* value = std::getenv("TD_SETUP_DIAGNOSTICS"); value && std::string_view(value) == "1") return true;
  std::error_code ec;
  // With the error_code overload, a path that can't be examined counts as no flag instead of
  // throwing.
  return std::filesystem::exists(base::dirs_path_pub("setup-diagnostics.flag"), ec);
}

// step_defs_wsl passes this order on, and both the panel's cut-off and reset_downstream depend on
// it, so moving a row changes which stored states count as later ones. The text members are views
// of string literals, which live as long as the program, so copies of a StepDef stay valid; a text
// built at run time would need an owner of its own.
const std::vector<StepDef>& all_step_defs() {
  // Built once, at the first call; later calls return the same vector.
  static const std::vector<StepDef> defs = {
      {"ensure-workspace", "Ensure workspace runtime",
       "Builds the Ubuntu workspace (Velk-Workspace) as a systemd-nspawn machine: installs the workspace helper if "
       "needed (one password prompt at most), unpacks the workspace image, creates the velk user, starts "
       "code-server, and verifies it is reachable on the host loopback. Streams every sub-step live. The cascade "
       "will not advance past this step until the workspace is genuinely ready.",
       true},
      {"wait-codeserver", "Wait for code-server",
       "Waits for code-server to finish booting and serve HTTP so the editor iframe can load.", false},
      {"os-baseline", "OS baseline packages",
       "Fills the one OS package a v27 image lacks: xz-utils, which any package that unpacks a .tar.xz runtime "
       "needs (v28 and later carry it, so this is a no-op there). Seconds, idempotent. Package updates themselves "
       "are not a setup step: velk/hook runs velk-wiki pkg update at boot and every 30 minutes, and the Velk "
       "sidebar's Packages section runs it on demand.",
       false},
      {"update-packages", "Converge Velk toolchain",
       "On a FULL golden image (v25-full and later) the toolchain is already baked, so this is a fast convergence "
       "check via `velk-wiki pkg update` to the latest published packages, seconds on a fresh image. On a THIN "
       "image (v24-thin) it is instead the FULL first-time toolchain install (tessaren-bootstrap + CLIs + editor "
       "extensions + themes + skills), measured 5-9 minutes; the step detects which case it is by whether "
       "velk_modules exists. GATES on the artifact: velk/tessaren-bootstrap's installed version must equal the "
       "registry's latest and the bundled skills must be deployed; unrelated package conflicts are surfaced as "
       "warnings, not failures. Re-runs each bootstrap's postinstall when an update touched it (velk-wiki <=1.0.41 "
       "doesn't run postinstalls itself).",
       false},
      {"ensure-velk-bridge-cli", "Ensure Velk Bridge",
       "Installs the Velk Bridge companion app for Linux when it is missing and published for your account, then "
       "starts it hidden. Setup continues without it if it cannot.",
       false},
      {"test-direct-connect", "Test direct connect", "Proves the fast container→desktop command path works.", false},
      {"test-relay", "Register relay with Velk Bridge", "Registers the relay with Velk Bridge for file streaming.",
       false},
      {"activate-editor", "Sign in to Velk, then activate the editor",
       "The velk-vscode binary + VS Code extension are pre-baked into the golden image; nothing is installed here. "
       "The Velk sign-in opens as soon as the workspace is built and the steps before this one keep running while "
       "you finish it; this step is where setup waits for it (the editor only mounts after login), then reloads "
       "the editor iframe and verifies the :8821 editor-control API answers: proof the baked extension actually "
       "ACTIVATED. Every later editor action depends on this.",
       true},
      {"test-velk-cli", "Verify velk-cli reaches Velk",
       "GATE: ensures the workspace reaches Velk through velk-cli on THREE route classes: the ferrin path (api-key "
       "+ proxy → cloud), tessaren-proxy reachability (velk-cli → proxy → /probe answers), AND the AI-SHELL env "
       "(code-server's systemd env, which non-login AI shells inherit, must name the live proxy; this channel was "
       "silently broken 2026-07-19, letting AI-thread velk-cli escape to the real cloud). Re-asserts the live "
       "workspace env + retries up to 6×; HALTS if any class fails. (The browser live-link readiness is a "
       "separate gate, 'ensure-sse', right before Welcome; it can't be proven this early because the editor pane "
       "isn't mounted yet.)",
       false},
      {"claude-auth", "Claude Authentication",
       "Signs Claude in inside the workspace: restores saved credentials while they are still valid, otherwise "
       "opens the sign-in in the editor, picks the subscription sign-in and waits while you press Authorize in "
       "your browser, then notices the redirect and brings Tessaren back to the front. This is the one moment "
       "that needs you, so it runs last, just before Welcome.",
       true},
      {"verify-setup", "Verify setup (end-to-end)",
       "Independently re-checks every real artifact of the finished workspace, the workspace machine runs the "
       "pinned golden image, code-server serves, the editor :8821 API answers, velk-cli authenticates against "
       "Velk, the Claude CLI runs, Claude is authenticated AND its editor panel is at the chat box, and the "
       "workspace layout is synced to the proxy. Trusts NO prior step's self-report; HALTS naming any artifact "
       "that isn't actually there. This is the catch-all gate that makes a false 'setup complete' impossible.",
       false},
      {"open-welcome", "Open Welcome page",
       "THE FINAL step: opens the 'your workspace is ready' page (welcome.html) in TD's right pane, but ONLY after "
       "verify-setup has independently confirmed the whole workspace, so 'ready' is never premature. HARD gate: "
       "HALTS unless the 'Welcome' tab appears and Claude's panel is genuinely at chat.",
       false},
  };
  return defs;
}

std::vector<StepDef> step_defs_wsl() {
  // Read once before the loop, so one list can't mix both settings if the flag file appears
  // meanwhile.
  const bool diagnostics = setup_diagnostics_wanted();
  std::vector<StepDef> out;
  for (const StepDef& def : all_step_defs()) {
    // These two stay out whatever the diagnostics setting, though their definitions and phase
    // texts remain. Being unlisted, they get no panel row, and reset_downstream neither starts
    // from them nor clears their stored states.
    if (def.id == "claude-auth" || def.id == "update-packages") continue;
    if (!diagnostics && (def.id == "test-direct-connect" || def.id == "test-velk-cli")) continue;
    out.push_back(def);
  }
  return out;
}

std::vector<StepInfo> build_setup_steps_list_wsl() {
  // One load serves all rows, so they show the store at one moment. load_state takes the store's
  // lock and may rewrite the file to rename an old step id.
  const StepMap stored = load_state();
  std::vector<StepInfo> rows;
  // Turns true at the first row that isn't done; that row still shows its stored state. With
  // ensure-workspace done, wait-codeserver failed and os-baseline done in the store, the rows read
  // done, failed, pending, while the store keeps os-baseline as done.
  bool past_current = false;
  for (const StepDef& def : step_defs_wsl()) {
    StepState state;
    if (!past_current) {
      if (const auto it = stored.find(def.id); it != stored.end()) state = it->second;
      // A step without a stored entry is still pending here, so it ends the run of done rows as
      // well.
      if (state.status != StepStatus::done) past_current = true;
    }
    rows.push_back({def, std::move(state), phase_for(def.id)});
  }
  return rows;
}

nlohmann::ordered_json step_info_json(const StepInfo& row) {
  // ordered_json keeps members in the order they are first assigned, so the order of these lines
  // is the order of the output.
  nlohmann::ordered_json out;
  out["id"] = row.def.id;
  out["label"] = row.def.label;
  out["description"] = row.def.description;
  out["can_rollback"] = row.def.can_rollback;
  out["state"] = step_state_json(row.state);
  out["phase"] = row.phase;
  return out;
}

std::string phase_for(std::string_view id) {
  // The first match wins, so a repeated id would never reach its second text.
  for (const auto& [known, text] : kPhases) {
    if (known == id) return std::string(text);
  }
  // Falling back to the id gives a panel row some text even for a step the table lacks.
  return std::string(id);
}

nlohmann::ordered_json get_setup_phase_names() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, text] : kPhases) out[std::string(id)] = phase_for(id);
  return out;
}

}  // namespace td::setup
