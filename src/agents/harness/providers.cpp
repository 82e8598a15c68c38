/*
 * Keeps the fixed table of what the harness runs and matches for an agent: shell commands to
 * detect, probe, sign in, sign out and install, regular expressions for sign-in output, and
 * display texts. Nothing is executed here; the rows are plain strings that other code hands to the
 * workspace shell. make_table builds the rows, providers() builds the table once and shares it,
 * find() looks a row up by key, and provider_json() reduces a row to what the pages need. The
 * order of the push_back calls is the order callers see.
 */
#include "agents/harness/providers.h"

#include <fmt/format.h>

#include "agents/harness/scripts.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/base64.h"

namespace td::agents::harness {
namespace {

// A Python program of ours run with standard input left free (the API-key programs read the key
// there): its text travels base64-encoded and is decoded by the workspace shell.
std::string python_c(std::string_view program) {
  // Base64 text holds no quote, dollar sign or space, so it needs no quoting after echo. The pipe
  // sits inside the command substitution, which leaves the standard input of python3 itself
  // untouched.
  return fmt::format("python3 -c \"$(echo {} | base64 -d)\"", base::base64_encode(program));
}

std::vector<Provider> make_table() {
  std::vector<Provider> rows;

  Provider claude;
  claude.status_json_key = "loggedIn";
  claude.key = "claude";
  claude.display = "Claude Code";
  claude.icon = "simple-icons:anthropic";
  claude.blurb = "Anthropic's agentic coder. Sign in with your Claude subscription.";
  claude.cli_bin = "claude";
  claude.detect_cmd = "command -v claude";
  claude.status_cmd = "claude auth status --json 2>/dev/null";
  claude.login_cmd = "claude auth login";
  // login_start_cmd puts this before `exec`, giving `DISABLE_AUTOUPDATER=1 exec claude auth
  // login`. A login_cmd therefore has to be one simple command: exec would take just the first of
  // several.
  claude.login_env = "DISABLE_AUTOUPDATER=1";
  claude.url_re = R"(https://\S*(claude\.ai|anthropic\.com|claude\.com)\S*)";
  claude.signin_domains = {"claude.ai", "claude.com", "anthropic.com"};
  claude.input_prompt_re = R"((?i)paste\s+(the\s+)?(code|authorization))";
  // The umask comes first so that files the program creates are readable by their owner alone; it
  // lasts for the rest of this shell command.
  claude.apikey_cmd = "umask 077; " + python_c(claude_apikey_script());
  claude.logout_cmd = "claude auth logout >/dev/null 2>&1; umask 077; " + python_c(claude_logout_script());
  claude.state_dirs = {"~/.claude", "~/.claude.json"};
  claude.ext_ids = {"anthropic.claude-code"};
  claude.prefer_capture = true;
  claude.shared_auth = true;
  rows.push_back(std::move(claude));

  Provider codex;
  codex.key = "codex";
  codex.display = "Codex";
  codex.icon = "simple-icons:openai";
  codex.blurb = "OpenAI's coding agent. Sign in with your ChatGPT account.";
  codex.cli_bin = "codex";
  codex.detect_cmd = "command -v codex";
  codex.status_cmd = std::string(codex_status_script());
  codex.login_cmd = "codex login";
  codex.url_re = R"(https://\S*(openai\.com|chatgpt\.com)\S*)";
  codex.signin_domains = {"auth.openai.com", "chatgpt.com"};
  // The status of a pipeline is that of its last command, so "written" is printed when `codex
  // login` accepted the key, not merely when the decoding worked.
  codex.apikey_cmd = "umask 077; base64 -d | codex login --with-api-key >/dev/null 2>&1 && echo written";
  codex.logout_cmd = "umask 077; codex logout";
  codex.state_dirs = {"~/.codex"};
  codex.ext_ids = {"openai.chatgpt"};
  codex.shared_auth = true;
  rows.push_back(std::move(codex));

  Provider antigravity;
  antigravity.status_json_key = "authed";
  antigravity.key = "antigravity";
  antigravity.display = "Antigravity";
  antigravity.icon = "simple-icons:google";
  antigravity.blurb = "Google's agentic coder, Gemini-backed. Sign in with your Google account.";
  antigravity.cli_bin = "agy";
  // Prints a path in both cases: the one found on PATH, or the link it has just made in
  // ~/.local/bin to a binary that exists under ~/.gemini/bin. With neither, it prints nothing and
  // fails.
  antigravity.detect_cmd =
      "command -v agy || { [ -x \"$HOME/.gemini/bin/agy\" ] && ln -sfn \"$HOME/.gemini/bin/agy\" "
      "\"$HOME/.local/bin/agy\" 2>/dev/null && echo \"$HOME/.local/bin/agy\"; }";
  antigravity.status_cmd = "umask 077; " + ai::python_pipe_command(antigravity_status_script());
  antigravity.login_cmd = "agy";
  // Pairs of a pattern and the text to type when it shows up. The position in this list names the
  // marker file of the answer (`.auto.0` here), so a pair's index matters while a session runs.
  antigravity.auto_input = {{"Select login method", "\r"}};
  antigravity.url_re = R"(https://\S*(google\.com|googleapis\.com|withgoogle\.com)\S*)";
  antigravity.signin_domains = {"accounts.google.com", "antigravity.google"};
  antigravity.input_prompt_re = R"((?i)(paste|enter)\s+(the\s+)?(code|authorization))";
  antigravity.paste_code_re = "4/0A[A-Za-z0-9_-]{40,}";
  // `rm -f` also succeeds for files that are not there, so signing out twice still prints "ok".
  antigravity.logout_cmd =
      "rm -f \"$HOME/.gemini/antigravity-cli/jetski_state.pbtxt\" "
      "\"$HOME/.gemini/antigravity-cli/antigravity-oauth-token\" \"$HOME/.gemini/jetski-standalone-oauth-token\" "
      "&& echo ok";
  // Ends in `||` on purpose: the installer run appended next is skipped when the binary is already
  // there.
  antigravity.install_cmd = "mkdir -p \"$HOME/.local/bin\"; [ -x \"$HOME/.gemini/bin/agy\" ] || ";
  antigravity.pinned_cli = Provider::PinnedCli{.name = "ANTIGRAVITY",
                                               .url = "https://antigravity.google/cli/install.sh",
                                               .args = "-d \"$HOME/.local/bin\""};
  // Starts with `;` so that the link and the final check run whether or not the installer did.
  // "installed" appears when agy is found on PATH at the end.
  antigravity.install_after =
      "; [ -x \"$HOME/.gemini/bin/agy\" ] && ln -sfn \"$HOME/.gemini/bin/agy\" \"$HOME/.local/bin/agy\"; command -v agy "
      ">/dev/null && echo installed";
  antigravity.state_dirs = {"~/.gemini", "~/.local/share/keyrings"};
  antigravity.ext_ids = {"google.google-antigravity", "Google.google-antigravity"};
  antigravity.shared_auth_note =
      "Tessaren copies the Google sign-in between the extension's token file and the CLI's, so either side signs in "
      "both. The VS Code panel shows a CLI-side sign-in after a window reload.";
  antigravity.extension_signin_separate = true;
  antigravity.shared_auth = true;
  rows.push_back(std::move(antigravity));

  Provider kimi;
  kimi.key = "kimi";
  kimi.display = "Kimi Code";
  kimi.icon = "simple-icons:moonrepo";
  kimi.blurb = "Moonshot's Kimi coder. Sign in with your Kimi Code subscription, or paste an API key.";
  kimi.cli_bin = "kimi";
  // Accepts a major version of 2 to 9 that starts a line or follows something other than a digit
  // or dot. "kimi 2.1.0" passes; in "0.2.5" the 2 follows a dot, so an old release counts as not
  // installed.
  kimi.detect_cmd =
      "command -v kimi >/dev/null && kimi --version 2>/dev/null | grep -qE '(^|[^0-9.])[2-9]\\.[0-9]' && "
      "command -v kimi";
  kimi.status_cmd = python_c(kimi_status_script());
  kimi.login_cmd = python_c(kimi_login_script());
  kimi.url_re = R"(https://\S*kimi\.(com|ai)\S*)";
  kimi.signin_domains = {"kimi.com", "kimi.ai"};
  kimi.device_code_re = R"(\b[A-Z0-9]{4}-[A-Z0-9]{4}\b)";
  kimi.apikey_cmd = "umask 077; " + python_c(kimi_apikey_script());
  kimi.logout_cmd = "umask 077; " + python_c(kimi_logout_script());
  // install_cmd stays empty for this row; provider_json still reports has_install because
  // pinned_cli is set.
  kimi.pinned_cli = Provider::PinnedCli{
      .name = "KIMI", .url = "https://code.kimi.com/install.sh", .env = "KIMI_NO_MODIFY_PATH=1"};
  // The leading newline ends the installer's command line, so the script starts on a line of its
  // own.
  kimi.install_after = "\n" + std::string(kimi_install_after_script());
  kimi.state_dirs = {"~/.kimi-code"};
  kimi.ext_ids = {"moonshot-ai.kimi-code", "moonshotai.kimi-code"};
  kimi.shared_auth = true;
  rows.push_back(std::move(kimi));

  Provider grok;
  grok.key = "grok";
  grok.display = "Grok Bot";
  grok.icon = "simple-icons:x";
  grok.blurb =
      "Grok Bot on your desktop, reached through Velk Bridge. Sign in inside the app; Tessaren connects the bridge "
      "webhook so Velk can talk to it.";
  // `false` fails and prints nothing, so the workspace never reports this agent as installed or,
  // through status_cmd, as signed in. Its state comes from the host app instead.
  grok.detect_cmd = "false";
  grok.status_cmd = "false";
  // A marker word, not a command: login_start and login_url branch on host_app before a session
  // would be built from it. Being non-empty, it makes has_login true.
  grok.login_cmd = "host-app";
  grok.install_cmd = "host-app";
  grok.host_app = "grok";
  rows.push_back(std::move(grok));
  return rows;
}

}  // namespace

// No row of the table sets auth_kind, so they all read "oauth", the default.
std::string_view as_str(AuthKind kind) { return kind == AuthKind::apikey ? "apikey" : "oauth"; }

// Built on the first call, under the language's guarantee that concurrent first calls wait for one
// initialisation. The table is never changed afterwards, so pointers and references into it stay
// valid for the whole run, even across a co_await.
std::span<const Provider> providers() {
  static const std::vector<Provider> table = make_table();
  return table;
}

// Returns a pointer into the shared table, not a copy, or nullptr for an unknown key. Callers use
// that null check to keep unknown keys out of the shell commands they build.
const Provider* find(std::string_view key) {
  for (const Provider& row : providers()) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// Commands and patterns are reduced to has_ flags, so a page learns that a verb exists but not
// what it runs. For claude, has_install is false because neither install_cmd nor pinned_cli is
// set.
nlohmann::json provider_json(const Provider& p) {
  return {
      {"auth_kind", as_str(p.auth_kind)},
      {"blurb", p.blurb},
      {"cli_bin", p.cli_bin},
      {"coming_soon", p.coming_soon},
      {"display", p.display},
      {"extension_signin_separate", p.extension_signin_separate},
      {"has_apikey", !p.apikey_cmd.empty()},
      {"has_device_code", !p.device_code_re.empty()},
      {"has_input_prompt", !p.input_prompt_re.empty()},
      {"has_install", !p.install_cmd.empty() || p.pinned_cli.has_value()},
      {"has_login", !p.login_cmd.empty()},
      {"host_app", !p.host_app.empty()},
      {"icon", p.icon},
      {"key", p.key},
      {"shared_auth", p.shared_auth},
      {"shared_auth_note", p.shared_auth_note},
  };
}

}  // namespace td::agents::harness
