// The checks that look inside the workspace: each runs its commands as the work user through the
// workspace exec route and reads what they print.

#include <charconv>

#include <fmt/format.h>

#include "core/ai/terminal_launch.h"
#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cloud/cloud_service.h"
#include "health/checks/check_record.h"
#include "health/checks/checks.h"
#include "health/checks/scripts.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::health {
namespace {

using nlohmann::json;

// A path inside the workspace. It is placed unquoted into shell commands below, so it must stay
// free of spaces and shell characters.
constexpr std::string_view kApiKeyPath = "/var/run/velk/api-key";
// Shown to the user as the fix and not run here. It repeats the path above, so the two must change
// together.
constexpr std::string_view kApiKeyFix =
    "wsl -d Velk-Workspace -u root bash -c 'mkdir -p /var/run/velk && echo YOUR_TOKEN > /var/run/velk/api-key'";
// Used only in the text of a suggested fix; no check downloads it.
constexpr std::string_view kClaudeInstallScript = "https://claude.ai/install.sh";

workspace::ExecResult run(const std::string& command) { return workspace::editor_exec(command); }

// An unsigned count as `wc -l` prints it; anything else counts as 0.
std::uint64_t count_of(std::string_view text) {
  // Trimming removes the line feed that wc prints, and the whole remaining text must be digits:
  // "12\n" gives 12, while "12 files", "-3", an empty text and a number too large for 64 bits give
  // 0.
  text = base::trim(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// The output, or the fallback a failed command stands for.
std::string output_or(const workspace::ExecResult& result, std::string_view fallback) {
  return result ? *result : std::string(fallback);
}

// The lines of a text, a carriage return before each line feed dropped.
std::vector<std::string_view> plain_lines(std::string_view text) {
  // The lines are views into the given text, so the caller must keep the command's output alive
  // for as long as it uses them.
  std::vector<std::string_view> lines = base::split_lines(text);
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return lines;
}

// The host the api-key check asks, as its "validation" text names it.
std::string host_of(std::string_view base) {
  // Cuts in order: scheme, path, port. Once the scheme is gone, "host:8443/v1" becomes "host:8443"
  // and then "host". The path must go before the port, since a colon may also occur in the path.
  if (const auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  base = base.substr(0, base.find('/'));
  // A bracketed IPv6 address contains colons of its own, so it is left whole, including any port
  // after it.
  if (!base.empty() && base.front() != '[') base = base.substr(0, base.find(':'));
  return std::string(base);
}

// Trims before cutting, so leading blanks do not use up the limit, and counts characters rather
// than bytes, so no UTF-8 sequence is split.
std::string first_chars_trimmed(std::string_view text, std::size_t chars) {
  return std::string(base::utf8_prefix(base::trim(text), chars));
}

}  // namespace

// Shows the first six and last four characters of a key, for messages and details. A key needs at
// least 11 characters, so that one or more stay hidden; a shorter one gives only "***". For
// "abcdefghijk" the result is "abcdef...hijk".
std::string key_preview(std::string_view key) {
  const std::size_t length = base::utf8_length(key);
  if (length < 11) return "***";
  const std::string_view head = base::utf8_prefix(key, 6);
  // The tail is found as what follows the first length - 4 characters. That turns a character
  // count into a byte offset, so a multi-byte character is never cut: with 11 ASCII characters the
  // tail starts at byte 7.
  const std::string_view all_but_tail = base::utf8_prefix(key, length - 4);
  return fmt::format("{}...{}", head, key.substr(all_but_tail.size()));
}

// Asks the relay from inside the workspace, without code-server's port proxy in between. If this
// passes while check_velk_desktop fails, the relay itself is up and the path through the proxy is
// the place to look.
json check_relay(const base::Clock& clock) {
  const auto started = check_start(clock);
  // With -f curl fails on an HTTP status of 400 or above, so an error page is not mistaken for a
  // health answer.
  const auto answer = run("curl -sf http://127.0.0.1:8766/health 2>/dev/null");
  if (!answer) {
    return diag_fail("relay", fmt::format("Relay health check failed: {}", answer.error()),
                     "Ensure the velk-bridge relay is running inside the container on port 8766.", started);
  }
  if (answer->empty()) {
    return diag_fail("relay", "Relay health check returned empty response",
                     "Restart the container or check if the velk-bridge relay is running inside.", started);
  }
  // Any non-empty answer passes. One that is not JSON only costs the details, which become null.
  json parsed = json::parse(*answer, nullptr, false);
  if (parsed.is_discarded()) parsed = nullptr;
  return diag_ok("relay", "Relay healthy on :8766 inside container", std::move(parsed), started);
}

// Gathers four facts with separate commands and fails only on the first two, the hub file and the
// skill count. The velkpkg tool and its modules are reported to help explain the state. A
// workspace that runs no commands ends up as a failure with everything missing.
json check_skills(const base::Clock& clock) {
  const auto started = check_start(clock);
  // The command prints a word in either case, so a missing file is not a failed command. If the
  // run itself fails, the fallback supplies the same word as a missing file.
  const bool hub = output_or(run("test -f /home/velk/.claude/skills/velk/SKILL.md && echo EXISTS || echo MISSING"),
                             "MISSING")
                       .find("EXISTS") != std::string::npos;
  // Errors from find are dropped and wc still prints a number, so an absent directory counts as 0.
  const std::uint64_t skills =
      count_of(output_or(run("find /home/velk/.claude/skills -name 'SKILL.md' 2>/dev/null | wc -l"), "0"));
  const bool tool = output_or(run("command -v velkpkg >/dev/null 2>&1 && echo present || echo missing"), "missing")
                        .find("present") != std::string::npos;
  const std::uint64_t modules =
      count_of(output_or(run("ls -1 /home/velk/project/velk_modules/velk 2>/dev/null | wc -l"), "0"));
  // With 12 skills and 1 module the message reads "12 skills deployed (1 wiki package)".
  if (hub && skills != 0) {
    return diag_ok("skills",
                   fmt::format("{} skills deployed ({} wiki {})", skills, modules, modules == 1 ? "package" : "packages"),
                   json{{"skill_md_exists", hub},
                        {"skill_count", skills},
                        {"velkpkg_present", tool},
                        {"velkpkg_module_count", modules}},
                   started);
  }
  return diag_fail("skills",
                   fmt::format("Skills not deployed (skills={}, hub SKILL.md={}, velkpkg={})", skills,
                               hub ? "found" : "missing", tool ? "present" : "MISSING"),
                   "Skills ship via signed velkpkg packages (baked + kept current by the registry updater), and "
                   "Tessaren re-applies its Linux skill set at the next launch. Force a refresh: velk-wiki pkg install "
                   "velk/tessaren-bootstrap, then restart Tessaren.",
                   started);
}

// Fails only when the key cannot be read or is empty. The live request decides which of the two
// passing messages is used, so being offline does not turn the check red.
json check_api_key(const base::Clock& clock) {
  const auto started = check_start(clock);
  const auto key = run(fmt::format("cat {} 2>/dev/null", kApiKeyPath));
  if (!key) return diag_fail("api-key", fmt::format("Cannot read API key: {}", key.error()), kApiKeyFix, started);
  if (key->empty()) return diag_fail("api-key", "API key file is empty or missing", kApiKeyFix, started);
  // From here on only the preview goes into the records, never the key itself.
  const std::string preview = key_preview(*key);

  // The key never enters the command text: the workspace reads its own file and hands curl the
  // header on standard input.
  const auto base = cloud::api_base();
  // When no API base can be had, the host is taken from the configured settings, so the
  // "validation" text can still name one.
  const std::string host = host_of(base ? *base : cloud::cloud_settings().api_base);
  std::optional<std::string> validated;
  if (base) {
    // The doubled braces are fmt escapes for a shell group, whose joined output is one header
    // line; the echo ends that line even if the file has no line feed. The URL is quoted because
    // it becomes part of the command.
    const auto answer = run(fmt::format(
        "{{ printf 'Authorization: Bearer '; cat {}; echo; }} | curl -sf -H @- -H 'User-Agent: tessaren-desktop' {} "
        "2>/dev/null || echo FAIL",
        kApiKeyPath, base::shell_quote(*base + "/user")));
    // The shell prints FAIL when curl fails, so a refused key and an unreachable host arrive as
    // ordinary output and have to be recognised by that word.
    if (answer && answer->find("FAIL") == std::string::npos) validated = *answer;
  }
  if (validated) {
    return diag_ok("api-key", fmt::format("API key installed and valid ({})", preview),
                   json{{"api_response", base::utf8_cut(*validated, 200)},
                        {"key_preview", preview},
                        {"path", kApiKeyPath}},
                   started);
  }
  // Reached without an API base, after a failed run and after FAIL alike, which is why the details
  // say "unreachable or rejected the probe".
  return diag_ok("api-key",
                 fmt::format("API key installed ({}); live validation skipped (Velk API not reachable right now, "
                             "normal offline)",
                             preview),
                 json{{"key_preview", preview},
                      {"path", kApiKeyPath},
                      {"validation", fmt::format("skipped: {} unreachable or rejected the probe", host)}},
                 started);
}

// Runs which and then the configuration command, so one output holds both the program's path and
// its configuration. Error text of the second command is included through 2>&1.
json check_velk_cli(const base::Clock& clock) {
  const auto started = check_start(clock);
  const auto answer = run("which velk-cli && velk-cli config show 2>&1");
  if (!answer) {
    return diag_fail("velk-cli", fmt::format("velk-cli check failed: {}", answer.error()),
                     "Ensure the systemd-nspawn workspace (Velk-Workspace) is running and velk-cli is installed.",
                     started);
  }
  // The path printed by which is what is looked for; the leading slash keeps a bare mention of
  // velk-cli in a message from matching. The configuration text is not judged, only shown in the
  // details, cut to 500.
  if (answer->find("/velk-cli") != std::string::npos) {
    return diag_ok("velk-cli", "velk-cli installed and configured", json{{"output", base::utf8_cut(*answer, 500)}},
                   started);
  }
  return diag_fail("velk-cli", "velk-cli binary not found in PATH",
                   "velk-cli ships via velkpkg in the golden image (kept current by the registry updater: velk-wiki "
                   "pkg update via velk/hook). Force a refresh: velk-wiki pkg install velk/tessaren-bootstrap",
                   started);
}

// Reads the environment that a command run through the exec route sees, and reports all missing
// names at once, in the order of this list, so one repair can cover them.
json check_env_vars(const base::Clock& clock) {
  static constexpr std::string_view kRequired[] = {"VELK_FERRIN_URL", "VELK_TESSAREN_URL", "VSCODE_PROXY_URI",
                                                   "VELK_DESKTOP_MODE"};
  const auto started = check_start(clock);
  const auto env = run("env");
  if (!env) {
    return diag_fail("env-vars", fmt::format("Cannot read container env: {}", env.error()),
                     "Ensure the systemd-nspawn workspace (Velk-Workspace) is running.", started);
  }
  const auto lines = plain_lines(*env);
  // Collects only the required variables; the rest of the environment stays out of the details.
  json values = json::object();
  std::vector<std::string_view> missing;
  for (const std::string_view name : kRequired) {
    bool found = false;
    for (const std::string_view line : lines) {
      // The size test makes the index valid, and the equals sign rejects longer names:
      // "VELK_FERRIN_URL_OLD=x" does not satisfy VELK_FERRIN_URL. A line "VELK_FERRIN_URL=" counts
      // as set, with an empty value.
      if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
        values[std::string(name)] = line.substr(name.size() + 1);
        found = true;
        // The first matching line wins.
        break;
      }
    }
    if (!found) missing.push_back(name);
  }
  if (!missing.empty()) {
    return diag_fail("env-vars", fmt::format("Missing env vars: {}", fmt::join(missing, ", ")),
                     "Re-run the Auth + Connectivity setup phase, or manually set vars in .bashrc inside the container.",
                     started);
  }
  return diag_ok("env-vars", fmt::format("All {} required vars set", std::size(kRequired)), std::move(values), started);
}

// The identity file is optional: without it the check passes. Once it exists with content, it must
// name a user and a repo, so a half-written file fails where an absent one does not.
json check_identity(const base::Clock& clock) {
  const auto started = check_start(clock);
  const auto answer = run("cat /home/velk/.config/velk-identity.json 2>/dev/null");
  if (!answer || answer->empty()) {
    return diag_ok("identity", "Identity established via api-key + session (legacy velk-identity.json not used)",
                   std::nullopt, started);
  }
  // Broken JSON becomes null, for which the lookup below finds no field, so it ends in the
  // missing-fields failure.
  json parsed = json::parse(*answer, nullptr, false);
  if (parsed.is_discarded()) parsed = nullptr;
  // Treats a non-object document, an absent field and a field that is not a string alike, as no
  // value. It returns copies, so the document can be moved into the record afterwards.
  auto text = [&](const char* name) -> std::optional<std::string> {
    if (!parsed.is_object()) return std::nullopt;
    const auto it = parsed.find(name);
    if (it == parsed.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto user = text("user");
  const auto repo = text("repo");
  const auto org = text("org");
  // The org is not required; without it the message ends in "org=".
  if (user && repo && !user->empty() && !repo->empty()) {
    return diag_ok("identity", fmt::format("user={}, repo={}, org={}", *user, *repo, org.value_or("")),
                   std::move(parsed), started);
  }
  return diag_fail("identity", "Identity file exists but missing user or repo fields",
                   "Re-run the Auth setup phase to generate velk-identity.json.", started);
}

// Compares code-server's own list with the two required extensions, and on success returns the
// whole list in the details.
json check_extensions(const base::Clock& clock) {
  const auto started = check_start(clock);
  const auto answer = run("code-server --list-extensions 2>/dev/null");
  if (!answer) {
    return diag_fail("extensions", fmt::format("Cannot list extensions: {}", answer.error()),
                     "Ensure code-server is installed in the container.", started);
  }
  const auto lines = plain_lines(*answer);
  auto has = [&](std::string_view id) {
    for (const std::string_view line : lines) {
      // The listed line is lowered but the wanted id is not, so ids passed in must be lower case.
      // Matching a part of the line also accepts an id with something after it, such as a version.
      if (base::to_lower(line).find(id) != std::string::npos) return true;
    }
    return false;
  };
  std::vector<std::string_view> missing;
  for (const std::string_view id : {std::string_view("velk.velk-vscode"), std::string_view("anthropic.claude-code")}) {
    if (!has(id)) missing.push_back(id);
  }
  if (!missing.empty()) {
    return diag_fail("extensions", fmt::format("Missing extensions: {}", fmt::join(missing, ", ")),
                     "Re-run the Platform setup phase to install required extensions.", started);
  }
  json listed = json::array();
  for (const std::string_view line : lines) listed.push_back(line);
  return diag_ok("extensions", "velk.velk-vscode + anthropic.claude-code installed",
                 json{{"count", lines.size()}, {"extensions", std::move(listed)}}, started);
}

// Looks for a sign-in in two places, the credentials file first and then an API key in the
// settings. Finding neither is pending, with an action for the user, and not a failure. The
// passing and pending records also carry signed_in at their top level, outside the details; the
// failing one does not.
json check_claude_auth(const base::Clock& clock) {
  const auto started = check_start(clock);
  const auto credentials = run("cat /home/velk/.claude/.credentials.json 2>/dev/null");
  if (credentials && !credentials->empty()) {
    const json parsed = json::parse(*credentials, nullptr, false);
    // Only the shape is tested: a non-empty object or array passes. An empty one or broken JSON
    // fails at once, and the settings are not consulted then.
    if ((parsed.is_object() || parsed.is_array()) && !parsed.empty()) {
      json record = diag_ok("claude-auth", "Claude Code credentials file exists with tokens",
                            json{{"has_tokens", true}, {"path", "/home/velk/.claude/.credentials.json"}}, started);
      record["signed_in"] = true;
      return record;
    }
    return diag_fail("claude-auth", "Credentials file exists but contains no tokens",
                     "Open Claude Code in the editor and sign in with the \"Claude.ai Subscription\" button of its "
                     "panel.",
                     started);
  }
  // The script prints only KEY or NONE, so the API key stays in the workspace. A null env or key
  // and a key of blanks all count as NONE. If the settings are not valid JSON, Python stops
  // without printing either word, which also means not signed in.
  const auto key = run(
      "python3 -c \"import json,os;p='/home/velk/.claude/settings.json';print('KEY' if os.path.exists(p) and "
      "str((json.load(open(p)).get('env') or {}).get('ANTHROPIC_API_KEY') or '').strip() else 'NONE')\" 2>/dev/null");
  if (key && key->find("KEY") != std::string::npos) {
    json record = diag_ok("claude-auth", "Signed in to Claude with an API key",
                          json{{"api_key", true}, {"path", "/home/velk/.claude/settings.json"}}, started);
    record["signed_in"] = true;
    return record;
  }
  // The last two texts are the label of the offered action and its identifier; the interface has
  // to know the latter.
  json record = diag_pending("claude-auth", "Not signed in to Claude yet", "Sign in", "ai-accounts.open", started);
  record["signed_in"] = false;
  return record;
}

// Tests the API through the CLI, so program, key and network are covered by one command.
json check_velk_cli_api(const base::Clock& clock) {
  const auto started = check_start(clock);
  const auto answer = run("velk-cli ferrin status 2>&1");
  if (!answer) {
    return diag_fail("velk-cli-api", fmt::format("velk-cli ferrin status failed: {}", answer.error()),
                     "Install velk-cli and ensure API key is valid.", started);
  }
  // The verdict is read from the words of the output, which includes error text through 2>&1.
  // Lowering it first makes "Error", "FAILED" and "failure" all match.
  const std::string lowered = base::to_lower(*answer);
  if (lowered.find("error") != std::string::npos || lowered.find("fail") != std::string::npos) {
    return diag_fail("velk-cli-api", fmt::format("velk-cli ferrin status returned: {}", base::utf8_cut(*answer, 300)),
                     "Check API key and network connectivity. Re-run Auth setup phase.", started);
  }
  return diag_ok("velk-cli-api", "Ferrin API reachable via velk-cli", json{{"output", base::utf8_cut(*answer, 500)}},
                 started);
}

// Needs both commands to succeed: a claude that is found but cannot print its version is reported
// as not found too.
json check_claude_installed(const base::Clock& clock) {
  const auto started = check_start(clock);
  const auto path = run("which claude 2>/dev/null");
  const auto version = run("claude --version 2>/dev/null");
  if (!path || !version || path->empty()) {
    return diag_fail("claude-installed", "Claude Code CLI not found in container",
                     fmt::format("Run: curl -fsSL {} | bash", kClaudeInstallScript), started);
  }
  // The message takes the first line only, while the details keep the full output. Without a line
  // feed, find gives npos and substr returns the whole text.
  const std::string_view first = std::string_view(*version).substr(0, version->find('\n'));
  return diag_ok("claude-installed", fmt::format("claude {}", first), json{{"path", *path}, {"version", *version}},
                 started);
}

// Builds the script that tries Codex in two ways: with the program and arguments a terminal would
// use, and through the typed line in bash. The script receives the probe program, the list of
// launches and the program name as its positional parameters 1 to 3.
std::string codex_terminal_probe(std::string_view program, const std::vector<std::string>& args) {
  json terminal = json::array();
  terminal.push_back(program);
  for (const auto& arg : args) terminal.push_back(arg);
  // The inner arrays are spelled out with json::array because a braced list of pairs that each
  // start with a string would be turned into a JSON object. Each entry is a label followed by its
  // argument list.
  const json launches = json::array({json::array({"terminal", terminal}),
                                     json::array({"typed line", json::array({"bash", "-c", kCodexTypedLine})})});
  // Base64 keeps quotes and line breaks in the arguments and the Python source away from the
  // shell. The replace handler stops dump from throwing on bytes that are not valid UTF-8.
  const std::string list = base::base64_encode(launches.dump(-1, ' ', false, json::error_handler_t::replace));
  const std::string python = base::base64_encode(codex_terminal_probe_program());
  return fmt::format("set -- {} {} {}\n{}", python, list, base::shell_quote(program), codex_terminal_run_script());
}

// Works in three steps: find Codex, derive the command a terminal would run, then start it in both
// ways and read the LAUNCH lines. Codex not being installed passes. A probe that could not be
// carried out is worded differently from a Codex that starts and closes.
json check_codex_terminal(const base::Clock& clock) {
  const auto started = check_start(clock);
  // Gives no suggested fix, since the cause is unknown, and keeps only the first 160 characters of
  // the text.
  auto could_not = [&](std::string_view text) {
    return diag_fail("codex-terminal", fmt::format("Could not check Codex: {}", first_chars_trimmed(text, 160)),
                     std::nullopt, started);
  };
  // The coded form of the exec call is needed here because the error must carry the exit status as
  // well as the text.
  const auto probe = workspace::editor_exec_coded(std::string(ai::kCodexProbeCommand));
  if (!probe) {
    // `command -v` finds nothing where Codex is not installed: nothing to check then, so the
    // Doctor does not restart the workspace's services over it. The root helper's run says only
    // what the command printed, which is nothing then.
    if (probe.error().exit_status == 1 || probe.error().text.empty()) {
      return diag_ok("codex-terminal", "Codex is not installed in the workspace (nothing to check)", std::nullopt,
                     started);
    }
    return could_not(probe.error().text);
  }
  // Output from which no command can be derived is treated like a missing Codex.
  const auto launch = ai::codex_shell_argv(*probe);
  if (!launch) {
    return diag_ok("codex-terminal", "Codex is not installed in the workspace (nothing to check)", std::nullopt,
                   started);
  }
  const auto output = run(codex_terminal_probe(launch->program, launch->args));
  if (!output) return could_not(output.error());

  const auto lines = plain_lines(*output);
  // The last line printed is taken as the version. The test for no lines is needed because back()
  // on an empty vector is undefined.
  const std::string version = lines.empty() ? std::string() : std::string(base::trim(lines.back()));
  std::vector<std::string_view> launch_lines;
  std::vector<std::string> problems;
  for (const std::string_view line : lines) {
    if (!line.starts_with("LAUNCH ")) continue;
    launch_lines.push_back(line);
    // This ending marks a launch that kept running; every other LAUNCH line is kept as a problem.
    if (line.ends_with("| CODEX-RUNS")) continue;
    // Drops the 7 characters of "LAUNCH ", leaving the label and what happened.
    std::string problem(line.substr(7));
    // Rewrites each marker for the reader. The marker is 15 characters long and its replacement
    // 10, so the search resumes just behind the new text. For example, "terminal | CODEX-EXITED 1"
    // becomes "terminal : exited, 1".
    for (std::size_t at = 0; (at = problem.find("| CODEX-EXITED ", at)) != std::string::npos;) {
      problem.replace(at, 15, ": exited, ");
      at += 10;
    }
    problems.push_back(std::move(problem));
  }
  std::vector<std::string> terminal{launch->program};
  terminal.insert(terminal.end(), launch->args.begin(), launch->args.end());
  // The 2 is the number of launches that codex_terminal_probe lists; adding one there means
  // changing this test and the one below.
  if (launch_lines.size() == 2 && problems.empty()) {
    return diag_ok("codex-terminal",
                   fmt::format("A Codex terminal starts ({}; {})", version, fmt::join(terminal, " ")),
                   json{{"terminal", terminal}, {"typed_line", kCodexTypedLine}, {"version", version}}, started);
  }
  // With a launch unaccounted for, the script itself did not finish its work, so its raw output is
  // reported instead of a verdict on Codex, even if one launch already showed a problem.
  if (launch_lines.size() < 2) return could_not(*output);
  return diag_fail("codex-terminal", fmt::format("A Codex terminal closes at once: {}", fmt::join(problems, "; ")),
                   "Open Codex as an editor tab instead (Your AIs), or reinstall the Codex CLI in the workspace: npm "
                   "install -g --prefix ~/.local @openai/codex",
                   started);
}

}  // namespace td::health
