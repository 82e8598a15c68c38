/*
 * Serves the two POST routes that open an AI thread. The general route wakes the editor, settles
 * the kind from the request or the picker, runs the first-run seed, then opens either a terminal
 * or a conversation tab. For a terminal it posts the kind over loopback to the terminal route,
 * which tries the extension's terminal verb first and plain editor commands after that. Blocking
 * work goes through `base::post_blocking`, and a failed open is answered as JSON with `ok` false,
 * while an unreadable request body fails the route itself.
 */
#include "ai/threads/new_thread_routes.h"

#include <algorithm>
#include <array>
#include <expected>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ai/job_state/ai_labels.h"
#include "ai/jobs/picker.h"
#include "ai/mirror/hook_ensure.h"
#include "ai/pages/extension_client.h"
#include "core/ai/terminal_launch.h"
#include "core/ai/thread_settings.h"
#include "ai/threads/first_run_passes.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/new_threads.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "control/answers.h"
#include "control/dispatch.h"
#include "control/dispatcher.h"
#include "net/http_client.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::RouteCall;
using nlohmann::json;

constexpr std::uint64_t kWakeHoldSecs = 60;
constexpr std::uint64_t kToastMs = 3000;
// Each limit sits above the time curl is given inside the workspace: 6 s around `-m 4` for the
// health probe, 12 s around `-m 10` for the post. Curl therefore normally gives up first, and its
// own error is reported instead of the timeout text.
constexpr std::chrono::seconds kProbeLimit{6};
constexpr std::chrono::seconds kTuiPostLimit{12};
// Has to cover the whole terminal route at the other end. Its verb path alone may use 6 s for
// health, 6 s for the program probe and 12 s for the post, 24 s together, before the command
// fallback starts.
constexpr auto kForwardLimit = std::chrono::seconds(60);

// Fields follow the order of `TuiKind`. Each launch line exports the thread marks first, so that
// the program started by `exec` inherits them, and `exec` replaces the shell, so no prompt is left
// behind when the agent ends. The label in the export is unquoted, hence the underscore in place
// of a space. The codex line tries `--no-daemon` with `--version` and starts plain codex when that
// fails.
constexpr std::array<TuiKind, 4> kTuiKinds = {{
    {"claude", "Claude TUI",
     "export VELK_AI_THREAD=tui VELK_AI_THREAD_AI=claude VELK_AI_THREAD_LABEL=Claude_TUI; clear; exec claude",
     "command -v claude", "velk:claude", "sparkle", "terminal.ansiYellow"},
    {"codex", "Codex TUI",
     "export VELK_AI_THREAD=tui VELK_AI_THREAD_AI=codex VELK_AI_THREAD_LABEL=Codex_TUI; clear; codex --no-daemon "
     "--version >/dev/null 2>&1 && exec codex --no-daemon; exec codex",
     kCodexProbeCommand, "velk:codex", "circuit-board", "terminal.ansiWhite"},
    {"kimi", "Kimi TUI",
     "export VELK_AI_THREAD=tui VELK_AI_THREAD_AI=kimi VELK_AI_THREAD_LABEL=Kimi_TUI; clear; command -v kimi "
     ">/dev/null && exec kimi; exec kimi-cli",
     "command -v kimi || command -v kimi-cli", "velk:kimi", "robot", "terminal.ansiBlue"},
    {"antigravity", "Antigravity TUI",
     "export VELK_AI_THREAD=tui VELK_AI_THREAD_AI=antigravity VELK_AI_THREAD_LABEL=Antigravity_TUI; clear; exec agy",
     "command -v antigravity", "velk:antigravity", "robot", "terminal.ansiBlue"},
}};

constexpr std::string_view kCancelNote =
    "The user dismissed the picker, so no thread was opened. Pass `type` (claude|codex|kimi) to open without asking.";
constexpr std::string_view kTuiNote =
    "Named terminal opened in the EDITOR AREA via velk-vscode's createTerminal endpoint. Terminal tabs are not "
    "AI-thread rows; the census counts them under other_tabs.";
constexpr std::string_view kFallbackNote =
    "A named terminal opened as an editor tab running the AI's CLI. Terminal tabs are not AI-thread rows; the census "
    "counts them under other_tabs.";

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

// Blocks for up to `kForwardLimit`, so it belongs on a blocking worker and not on a coroutine's
// thread. The HTTP status is not tested: any JSON body counts as the answer, and only a transport
// error or a body that is not JSON becomes an error.
std::expected<json, std::string> forward_blocking(const std::string& kind) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/ai-threads/new-tui", base::get_runtime_ports().control);
  request.headers.add("Content-Type", "application/json");
  request.body = json{{"type", kind}}.dump();
  request.timeout = kForwardLimit;
  request.follow_redirects = false;
  auto answer = net::fetch(request);
  if (!answer) return std::unexpected(answer.error());
  // The `false` turns parse exceptions off, so bad input comes back as a discarded value that the
  // next check catches.
  json parsed = json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(fmt::format("the answer of /ai-threads/new-tui is not JSON ({})",
                                                                answer->status_line));
  return parsed;
}

// The wake callable blocks, so a copy of it runs as a blocking job, and the coroutine resumes only
// when that job is done.
boost::asio::awaitable<void> wake_editor(const NewThreads& threads) {
  co_await base::post_blocking("new-thread wake", [wake = threads.wake_editor()] { wake(kWakeHoldSecs); });
}

boost::asio::awaitable<std::expected<json, std::string>> forward_new_tui(std::string kind) {
  auto send = [kind = std::move(kind)] { return forward_blocking(kind); };
  co_return co_await base::post_blocking("new-thread terminal forward", std::move(send));
}

boost::asio::awaitable<std::expected<std::string, std::string>> editor_command(const NewThreads& threads,
                                                                              std::string command,
                                                                              std::optional<json> args) {
  // The job owns copies of the callable, the command and the arguments, so it does not depend on
  // this coroutine's locals.
  auto run = [send = threads.delivery().extension().command, command = std::move(command), args = std::move(args)] {
    return send(command, args, false);
  };
  co_return co_await base::post_blocking("new-tui command", std::move(run));
}

// A work-user command in the workspace through the delivery's session scripts (the editor's exec,
// else the root helper), bounded by `limit`: its output, the exec's error, or `timed_out` as the
// error when the limit came first.
boost::asio::awaitable<std::expected<std::string, std::string>> in_workspace(const NewThreads& threads,
                                                                            std::string command,
                                                                            std::chrono::seconds limit,
                                                                            std::string timed_out) {
  // The lambda takes its own copies because the limit can end the wait below while the command is
  // still running.
  auto run = [exec = threads.delivery().scripts().exec, command = std::move(command)] { return exec(command); };
  auto ran = co_await base::within(limit, base::post_blocking("new-tui exec", std::move(run)));
  // There are two layers here: an empty outer result means the limit came first, while the inner
  // one carries the command's own output or error.
  if (!ran) co_return std::unexpected(std::move(timed_out));
  co_return std::move(*ran);
}

// The last line of the trimmed output, parsed as JSON (discarded when it is not JSON).
json last_line_json(std::string_view output) {
  const std::string_view trimmed = base::trim(output);
  // Text printed ahead of the answer is skipped: from "notice\n{\"ok\":true}\n" only the object is
  // parsed. Output without a line break is parsed whole.
  const auto at = trimmed.rfind('\n');
  return json::parse(at == std::string_view::npos ? trimmed : trimmed.substr(at + 1), nullptr, false);
}

// A failed read, null, an array or a bare text all become the empty object, so that later member
// lookups find nothing and the defaults apply.
json read_object(const std::expected<json, std::string>& read) {
  return read && read->is_object() ? *read : json::object();
}

std::optional<std::string> prefer_of(const json& body) { return base::json_text(body, "prefer"); }

// The thread opened as a terminal: the new-tui answer with `open_as` and the caller's `picked_by`.
boost::asio::awaitable<json> open_as_terminal(std::string kind, std::optional<json> picked_by) {
  base::log("[ai-threads] new {}: opening it in a terminal (Your AIs: open as terminal)", kind);
  const auto forwarded = co_await forward_new_tui(kind);
  // A failed forward is turned into an ordinary `ok` false answer, so the caller of this function
  // has no separate error path.
  json answer = forwarded ? *forwarded : json{{"error", forwarded.error()}, {"ok", false}};
  // Only an object gets the extra members: indexing an array or a text by key would throw in
  // nlohmann::json.
  if (answer.is_object()) {
    answer["open_as"] = "terminal";
    if (picked_by) answer["picked_by"] = *picked_by;
  }
  co_return answer;
}

// The routes are bound to the new-thread owner made in entry/ (a test's outlives its requests).
boost::asio::awaitable<DispatchResult> post_new(NewThreads& threads, RouteCall& call) {
  // Runs before the body is read, so the editor is woken even for a request that then fails to
  // parse or whose picker is cancelled.
  co_await wake_editor(threads);
  const auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  json body = read_object(read);

  const std::optional<std::string> type = base::json_text(body, "type");
  // A missing or empty `type` brings up the picker, and so does a body that is valid JSON but not
  // an object, since it was read as empty. The name and the first app tag serve here only as
  // context for the picker.
  if (!type || type->empty()) {
    const std::string preview = base::json_text(body, "name").value_or("");
    const AiPickOutcome outcome =
        co_await ai_pick(threads.delivery(), call.app, "new", preview, first_app_tag(body), prefer_of(body));
    // Cancelling is a normal answer with `cancelled` set and not a route failure. It returns
    // before any seeding or opening has begun.
    if (outcome.by == AiPickOutcome::By::cancelled) {
      const json cancelled = {{"cancelled", true}, {"error", "the user cancelled the AI picker"}, {"ok", false}};
      co_return control::ok_json(control::with_hints(cancelled, json{{"note", kCancelNote}}));
    }
    const bool by_user = outcome.by == AiPickOutcome::By::user;
    // The choice is written back into the body, so everything below reads it as if the caller had
    // named the kind, including the open that receives the body.
    body["type"] = outcome.type;
    body["picked_by"] = by_user ? "user" : "default";
    const std::string message = by_user ? fmt::format("Opening {}", ai_label(outcome.type))
                                        : fmt::format("Opening {} (your default)", ai_label(outcome.type));
    ai_toast(call.app, message, "info", kToastMs);
  }

  // Taken from the body and not from the picker's outcome, so a value the caller sent along with
  // an explicit `type` is echoed too. It must be copied here because the body is moved away
  // further down.
  std::optional<json> picked_by;
  if (const json* held = base::json_member(body, "picked_by")) picked_by = *held;
  const std::string kind = base::json_text(body, "type").value_or("");

  // The seed is awaited, so it has finished before any tab opens. The presser for codex and
  // antigravity is only started, and the open goes on without waiting for it.
  co_await ai_first_run_seed(threads.editor_route(), kind);
  if (kind == "codex" || kind == "antigravity") spawn_first_run_presser(threads, kind);

  // Only kinds in the terminal table can take the terminal path. The request's `open_as` is
  // weighed together with the settings, and when that says no, control falls through to the
  // conversation tab.
  if (tui_kind(kind)) {
    const std::optional<std::string> open_as = base::json_text(body, "open_as");
    if (ai_open_as_terminal(ai_threads_settings(), kind, open_as)) {
      const json answer = co_await open_as_terminal(kind, picked_by);
      co_return control::ok_json(answer);
    }
  }

  // The body is moved into the open and must not be read after this line; `kind` and `picked_by`
  // were copied out above.
  json answer = answer_of(co_await ai_threads_new_any(threads, std::move(body)));
  if (answer.is_object() && picked_by) answer["picked_by"] = *picked_by;
  co_return control::ok_json(answer);
}

// Keeps the log short: the text is trimmed and cut to at most `limit` bytes, so a 300-byte error
// with a limit of 120 keeps its first 120.
std::string first_line_of(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = base::trim(text);
  return std::string(trimmed.substr(0, std::min(limit, trimmed.size())));
}

// A failed seed is logged and swallowed, so it never stops the terminal from opening. The usual
// "already set" output is left out of the log, and any other output is written there.
boost::asio::awaitable<void> seed_claude(const NewThreads& threads) {
  const auto seeded = co_await claude_first_run_seed_now(threads.editor_route());
  if (!seeded) {
    base::log("[ai-threads] new-tui claude: first-run seed skipped ({})", first_line_of(seeded.error(), 120));
    co_return;
  }
  const std::string output(base::trim(*seeded));
  if (output != "claude-seed: already set") base::log("[ai-threads] new-tui claude: {}", output);
}

// The named terminal through the extension's terminal verb; none when the caller must fall back.
// The extension is asked from inside the workspace, with curl through the editor's exec.
boost::asio::awaitable<std::optional<json>> open_by_terminal_verb(const NewThreads& threads, const TuiKind& kind) {
  auto find_port = [port = threads.delivery().extension().port] { return port(); };
  const std::uint16_t port = co_await base::post_blocking("velk-vscode port", std::move(find_port));
  const auto health = co_await in_workspace(threads, fmt::format("curl -sf -m 4 http://127.0.0.1:{}/health", port),
                                            kProbeLimit, "health probe timed out");
  std::vector<std::string> verbs;
  if (health) {
    const json answer = last_line_json(*health);
    if (const json* listed = base::json_member(answer, "verbs"); listed && listed->is_array()) {
      for (const json& verb : *listed) {
        if (verb.is_string()) verbs.push_back(verb.get<std::string>());
      }
    }
  }
  // A failed probe, an answer that is not JSON and an extension without this verb all end here,
  // because each leaves the name out of `verbs`. The caller then opens the terminal by commands.
  if (!contains(verbs, "terminal.tui")) co_return std::nullopt;

  // Stays empty when the extension cannot start a program directly, when the probe fails or when
  // its output names no usable program. The description then carries the launch line instead, so
  // none of these cases stops the open.
  std::optional<std::pair<std::string, std::vector<std::string>>> program;
  if (contains(verbs, "terminal.tui.shell")) {
    const auto probed = co_await in_workspace(threads, std::string(kind.probe), kProbeLimit, "probe timed out");
    if (probed) {
      program = tui_program(kind.kind, *probed);
      if (program && kind.kind == "codex") {
        base::log("[ai-threads] codex terminal starts as {} {}", program->first, json(program->second).dump());
      }
    }
  }
  // The description goes between single quotes: with every single quote taken out of it, nothing
  // in it can end that word.
  std::string description = tui_description(kind, verbs, program).dump(-1, ' ', false, json::error_handler_t::replace);
  std::erase(description, '\'');
  const auto posted = co_await in_workspace(
      threads,
      fmt::format("curl -sf -m 10 -X POST http://127.0.0.1:{}/terminal/tui -H 'Content-Type: application/json' -d '{}'",
                  port, description),
      kTuiPostLimit, "terminal.tui call timed out");
  if (!posted) {
    base::log("[ai-threads] terminal.tui call failed ({}), falling back to executeCommand", posted.error());
    co_return std::nullopt;
  }
  const json reply = last_line_json(*posted);
  // Curl succeeding is not enough: the reply must itself say `ok` true. An unreadable reply fails
  // this test too and leads to the fallback.
  if (!base::json_true(reply, "ok")) {
    base::log("[ai-threads] terminal.tui answered but not ok, falling back to executeCommand");
    co_return std::nullopt;
  }
  const json* id = base::json_member(reply, "id");
  const json answer = {{"id", id ? *id : json()},
                       {"name", kind.label},
                       {"ok", true},
                       {"type", kind.kind},
                       {"via", "velk-vscode terminal.tui"}};
  co_return control::with_hints(answer, json{{"note", kTuiNote}});
}

// Opens the terminal with three editor commands in a fixed order: create, rename, type the launch
// line. The last two name no terminal and act on the active one, so they must follow the creation.
boost::asio::awaitable<json> open_by_commands(const NewThreads& threads, const TuiKind& kind) {
  // The outer array is the command's argument list, here with one object, for example
  // [{"config":{"name":"Codex TUI"},"location":"editor"}].
  const json create_args = json::array({json{{"config", {{"name", kind.label}}}, {"location", "editor"}}});
  const auto created = co_await editor_command(threads, "workbench.action.createTerminalEditor", create_args);
  if (!created) {
    co_return json{{"error", fmt::format("could not create the terminal editor: {}", created.error())},
                   {"ok", false},
                   {"step", "create"}};
  }
  // Leaves the new terminal time to appear, 700 ms by default, before commands are sent that
  // depend on it being there.
  co_await threads.clock().sleep_for(threads.options().tui.rename_after_create);
  // The result of the rename is ignored: the name was already given at creation, and a missing
  // title is no reason to withhold the launch line.
  const json rename_args = json::array({json{{"name", kind.label}}});
  (void)co_await editor_command(threads, "workbench.action.terminal.renameWithArg", rename_args);
  // The carriage return acts as the Enter key; without it the line would be typed but not run.
  const json send_args = json::array({json{{"text", std::string(kind.launch) + "\r"}}});
  const auto sent = co_await editor_command(threads, "workbench.action.terminal.sendSequence", send_args);
  // By now a terminal exists, so the answer gives its name and the step `launch`, which tells this
  // case from a failed `create`.
  if (!sent) {
    co_return json{{"error", fmt::format("terminal opened but the launch line could not be sent: {}", sent.error())},
                   {"name", kind.label},
                   {"ok", false},
                   {"step", "launch"}};
  }
  const json answer = {{"name", kind.label}, {"ok", true}, {"type", kind.kind}};
  co_return control::with_hints(answer, json{{"note", kFallbackNote}});
}

boost::asio::awaitable<DispatchResult> post_new_tui(NewThreads& threads, RouteCall& call) {
  const auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const json body = read_object(read);
  // A request without a `type` text opens Claude here; no picker is shown on this route.
  const std::string kind = base::json_text(body, "type").value_or("claude");
  const TuiKind* tui = tui_kind(kind);
  // Checked before any seed or command, so an unknown kind changes nothing in the editor.
  if (!tui) {
    const json unknown = {{"error", fmt::format("unknown type '{}' (claude|codex|kimi|antigravity)", kind)},
                          {"ok", false}};
    co_return control::ok_json(unknown);
  }
  if (kind == "claude") co_await seed_claude(threads);
  // Antigravity first goes through the extension's own command, and success ends the request. On
  // failure it is treated like the other kinds below.
  if (kind == "antigravity") {
    const auto ran = co_await editor_command(threads, "velk-vscode.ai.newAntigravityTui", std::nullopt);
    if (ran) {
      base::log("[ai-threads] new-tui antigravity: velk-vscode.ai.newAntigravityTui ok");
      const json answer = {{"name", "Antigravity TUI"},
                           {"ok", true},
                           {"type", "antigravity"},
                           {"via", "velk-vscode.ai.newAntigravityTui"}};
      co_return control::ok_json(answer);
    }
    base::log("[ai-threads] new-tui antigravity: extension command failed ({}), opening agy in a terminal tab instead",
              ran.error());
  }
  // An empty result means the verb path did not confirm a terminal. The command path is the last
  // one, so its answer is returned whether it worked or not.
  if (auto opened = co_await open_by_terminal_verb(threads, *tui)) co_return control::ok_json(*opened);
  const json answer = co_await open_by_commands(threads, *tui);
  co_return control::ok_json(answer);
}

}  // namespace

// The match is exact, so "Codex" finds nothing. The pointer refers to the constant table and stays
// valid for the whole run, also across a `co_await`.
const TuiKind* tui_kind(std::string_view kind) {
  for (const TuiKind& entry : kTuiKinds) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

json tui_description(const TuiKind& kind, const std::vector<std::string>& verbs,
                     const std::optional<std::pair<std::string, std::vector<std::string>>>& program) {
  json description = {{"name", kind.label}, {"viewColumn", "active"}};
  // There are three cases: without the icon verb no icon is sent, with it alone the stock icon
  // goes with its colour, and with the vendor verb as well the vendor icon goes without a colour.
  if (contains(verbs, "terminal.tui.icon")) {
    if (contains(verbs, "terminal.tui.icon.vendor")) {
      description["icon"] = kind.vendor_icon;
    } else {
      description["icon"] = kind.icon;
      description["color"] = kind.color;
    }
  }
  // A program started directly never runs the launch line, so the marks that line would export are
  // passed in `env` instead.
  if (program) {
    description["shellPath"] = program->first;
    description["shellArgs"] = program->second;
    description["env"] = {{"VELK_AI_THREAD", "tui"}, {"VELK_AI_THREAD_AI", kind.kind},
                          {"VELK_AI_THREAD_LABEL", kind.label}};
  } else {
    description["command"] = kind.launch;
  }
  return description;
}

std::optional<std::pair<std::string, std::vector<std::string>>> tui_program(std::string_view kind,
                                                                            std::string_view probe_output) {
  if (kind == "codex") {
    auto launch = codex_shell_argv(probe_output);
    if (!launch) return std::nullopt;
    return std::pair{std::move(launch->program), std::move(launch->args)};
  }
  const std::string_view trimmed = base::trim(probe_output);
  std::string_view last;
  // Walks the lines and remembers the last one that is not blank, so "profile
  // loaded\n/usr/bin/kimi" yields "/usr/bin/kimi".
  for (std::string_view rest = trimmed; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = base::trim(rest.substr(0, end));
    if (!line.empty()) last = line;
    // Needed before the step forward: `npos + 1` wraps to 0, so the loop would remove nothing and
    // never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // `command -v` may also print an alias or a bare function name, which cannot be started as a
  // program; only an absolute path is accepted.
  if (!last.starts_with('/')) return std::nullopt;
  return std::pair{std::string(last), std::vector<std::string>{}};
}

// The owner cannot be copied, so the handlers work on this very object, and it must outlive every
// request they serve.
void install_new_thread_routes(NewThreads& threads) {
  control::install_route_handlers({{control::keys::kPostAiThreadsNew, control::bind_route(&post_new, threads)},
                                   {control::keys::kPostAiThreadsNewTui, control::bind_route(&post_new_tui, threads)}});
}

}  // namespace td::ai
