/*
 * Opens a tab through the agent's extension command and reports success only once a proof of the
 * new tab is found, except in fast mode. Baselines (start time, tab list, count of the kind's
 * tabs) are gathered before the command runs, and the watch compares later readings with them. A
 * proved open hands the same baselines and the staged key to a background settle task and answers
 * at once. Without proof, Codex and Kimi return no value so that the caller can fall back, while
 * Claude repeats its command once and then refuses.
 */
#include "ai/threads/new_thread_command.h"
#include "ai/threads/new_threads.h"

#include <expected>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/job_table.h"
#include "core/ai/staged_labels.h"
#include "core/ai/tab_proofs.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_probes.h"
#include "core/ai/thread_settings.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/settle_tasks.h"
#include "base/log.h"
#include "base/tasks.h"
#include "control/answers.h"

namespace td::ai {

using nlohmann::json;

namespace {

// Used for Claude's first attempt and again for its second.
constexpr std::string_view kClaudeOpen = "claude-vscode.editor.open";
constexpr std::string_view kCodexPanel = "chatgpt.newCodexPanel";

constexpr std::string_view kProvedNote =
    "A new thread has no sid/tid yet (identity is earned at first submit; the tab settles in the background). To "
    "create AND deliver in ONE call use POST /ai-threads/run-prompt {new:true, prompt, submit, name?, tags?}. To "
    "target this thread later, poll GET /ai-threads for your staged name/tags to attach to the tab this call opened. "
    "This call can take 10-30s on a busy workbench; give it a 45s client timeout.";
constexpr std::string_view kClaudeNote =
    "The Ctrl+Shift+Escape keybinding fallback is disabled for claude: dispatched as trusted input it can reach the "
    "browser's own accelerator table and has terminated the app. Retry, or open the Claude panel by hand.";

// The kind's own command and the label its tab_opened events carry; none outside the three.
struct KindCommand {
  // Both views refer to string literals, so the struct can be returned and kept across
  // suspensions.
  std::string_view command;
  std::string_view label;
};
std::optional<KindCommand> kind_command(std::string_view kind) {
  if (kind == "claude") return KindCommand{kClaudeOpen, "claude"};
  if (kind == "codex") return KindCommand{kCodexPanel, "codex"};
  if (kind == "kimi") return KindCommand{"kimi.openInTab", "kimi"};
  return std::nullopt;
}

using CommandResult = std::expected<std::string, std::string>;

// The agent's command run by the editor extension the client reaches; nowait answers once the
// editor took it. The blocking job holds its own copy of the client.
boost::asio::awaitable<CommandResult> run_command(const ExtensionClient& extension, std::string command,
                                                  std::optional<json> args, bool nowait) {
  auto run = [extension, command = std::move(command), args = std::move(args), nowait] {
    return extension.command(command, args, nowait);
  };
  co_return co_await base::post_blocking("ai-threads new-tab command", std::move(run));
}

// Only a literal false switches this off. A missing key reads as null, and null, "false" or 0 all
// leave new threads in the group, as do settings that are not an object.
bool keep_in_group() {
  const json settings = ai_threads_settings();
  return !(settings.is_object() && settings.value("keep_new_threads_in_group", json()) == json(false));
}

// Keeps an unread count apart from zero in the log: a count of 0 prints as Some(0), a missing one
// as None.
std::string count_form(const std::optional<std::size_t>& count) {
  return count ? fmt::format("Some({})", *count) : std::string("None");
}

// Codex opens its custom editor on an address carrying the nonce; a refusal falls back to Codex's
// own new-panel command, which opens a tab without it.
boost::asio::awaitable<CommandResult> open_codex_panel(const ExtensionClient& extension, const std::string& nonce) {
  // The arguments are positional for vscode.openWith: the resource, the custom editor's id, then
  // the options. With preview off, the tab is not a preview tab that the next opened editor would
  // replace.
  json args = json::array();
  args.push_back(json{{"__uri", codex_panel_uri(nonce)}});
  args.push_back("chatgpt.conversationEditor");
  args.push_back(json{{"preview", false}});
  // With nowait set, success here means only that the editor took the command. Whether a tab
  // appeared is left to the caller's watch.
  const CommandResult opened = co_await run_command(extension, "vscode.openWith", std::move(args), true);
  if (!opened) {
    base::log("[ai-threads] new codex: vscode.openWith refused ({}); falling back to {}", opened.error(), kCodexPanel);
  } else if (opened->contains("\"error\"")) {
    base::log("[ai-threads] new codex: vscode.openWith answered an error ({}); falling back to {}",
              opened->substr(0, 200), kCodexPanel);
  } else {
    base::log("[ai-threads] new codex: opened a fresh agent panel via vscode.openWith ({})", opened->substr(0, 120));
    co_return opened;
  }
  // This tab does not carry the nonce, so its proof has to come from an event, a longer tab list
  // or a higher count.
  co_return co_await run_command(extension, std::string(kCodexPanel), std::nullopt, false);
}

// What was known before the command ran. An empty optional means the reading was not taken or got
// no answer, which differs from an empty list or a count of zero; in fast mode only started_ms is
// filled in.
struct Gathered {
  std::uint64_t started_ms = 0;
  std::int64_t home_group = -1;
  std::optional<std::vector<std::string>> before;
  std::optional<std::size_t> count_before;
};

SettleRequest settle_request(const NewThreadRequest& request, const Gathered& gathered, bool keep, bool claude_path,
                             std::optional<std::string> nonce = std::nullopt) {
  SettleRequest settle;
  settle.kind = request.kind;
  settle.staged_key = request.staged_key;
  if (gathered.before) settle.resources_before.insert(gathered.before->begin(), gathered.before->end());
  // The set alone cannot show whether the list was read: an unanswered read and a workbench
  // without tabs both leave it empty. This flag is false for the first and true for the second.
  settle.before_read = gathered.before.has_value();
  settle.home_group = gathered.home_group;
  settle.keep = keep;
  settle.claude_path = claude_path;
  settle.nonce = std::move(nonce);
  return settle;
}

// Claude's one more try of the same command, watched by its events, the tab list and the count.
boost::asio::awaitable<bool> claude_second_attempt(NewThreads& threads, const Gathered& gathered) {
  const NewTabWatchOptions& timing = threads.options().watch;
  // Events count only from this second start, but the list and count are still compared with the
  // readings from before the first attempt. A tab that the first command opened late therefore
  // also counts as success.
  const std::uint64_t started = threads.clock().unix_ms();
  const CommandResult again = co_await run_command(threads.delivery().extension(), std::string(kClaudeOpen), std::nullopt, false);
  if (!again) co_return false;
  const NewTabProbes& probes = threads.probes();
  // With the default options this is 20 passes of 250 ms, about 5 s of waiting, with the list and
  // count probed on passes 4, 8, 12, 16 and 20.
  for (int pass = 1; pass <= timing.retry_passes; ++pass) {
    co_await threads.clock().sleep_for(timing.retry_pass);
    if (ai_threads_tab_opened_since(threads.delivery().thread_cache(), started, "claude")) co_return true;
    if (pass % timing.heavy_every != 0) continue;
    if (const auto now = co_await ai_threads_tab_resources_opt(threads.delivery().frames());
        now && tab_list_proves_open(gathered.before, *now, std::nullopt)) {
      co_return true;
    }
    if (co_await probes.ai_kind_tabs_grew(gathered.count_before, "claude")) co_return true;
  }
  co_return false;
}

// The heavier proofs, in their order; a probe that does not answer proves nothing this pass.
boost::asio::awaitable<std::optional<std::string>> heavy_proof(const NewTabProbes& probes,
                                                               const webview::FrameBus& frames,
                                                               const std::optional<std::vector<std::string>>& before,
                                                               const std::optional<std::string>& nonce,
                                                               const std::string& kind,
                                                               std::optional<std::size_t> count_before) {
  // The first proof found ends the pass, so the later probes are not run. The reference parameters
  // stay valid across these waits because watch_new_tab holds the values and awaits this call
  // directly.
  if (const auto now = co_await ai_threads_tab_resources_opt(frames);
      now && tab_list_proves_open(before, *now, nonce)) {
    co_return std::string("tab list");
  }
  if (co_await probes.nonce_tab_open(nonce)) co_return std::string("velk-vscode tab census");
  if (co_await probes.ai_kind_tabs_grew(count_before, kind)) co_return std::string("velk-vscode tab count");
  co_return std::nullopt;
}

}  // namespace

std::string codex_panel_nonce(std::uint64_t now_ms) { return fmt::format("velk={}", now_ms); }

// For the time 1700000000000 the nonce is velk=1700000000000, and the address ends in
// "new?velk=1700000000000".
std::string codex_panel_uri(const std::string& nonce) {
  return "openai-codex://route/extension/panel/new?" + nonce;
}

// Looks for a new tab in two phases and returns the first proof, or nothing once both run out. By
// default the quick phase waits 16 times 250 ms, 4 s in all; the slow phase adds 15 s when the
// earlier count is known and 6 s when it is not. Time spent in the probes comes on top. The start
// time and baselines must date from before the command, or the new tab would be taken for an old
// one.
boost::asio::awaitable<std::optional<WatchProof>> watch_new_tab(NewThreads& threads, std::uint64_t started_ms,
                                                                std::string label,
                                                                std::optional<std::vector<std::string>> before,
                                                                std::optional<std::string> nonce, std::string kind,
                                                                std::optional<std::size_t> count_before) {
  const NewTabWatchOptions* timing = &threads.options().watch;
  const NewTabProbes& probes = threads.probes();
  for (int pass = 1; pass <= timing->quick_passes; ++pass) {
    co_await threads.clock().sleep_for(timing->quick_pass);
    // The event check runs on every pass, while the probes that have to be awaited run on every
    // fourth by default, here passes 4, 8, 12 and 16.
    if (ai_threads_tab_opened_since(threads.delivery().thread_cache(), started_ms, label)) co_return WatchProof{"dom event", false};
    if (pass % timing->heavy_every != 0) continue;
    if (auto proof = co_await heavy_proof(probes, threads.delivery().frames(), before, nonce, kind, count_before)) co_return WatchProof{std::move(*proof), false};
  }
  const int slow = count_before ? timing->slow_passes_counted : timing->slow_passes_uncounted;
  for (int pass = 1; pass <= slow; ++pass) {
    co_await threads.clock().sleep_for(timing->slow_pass);
    // From here on a proof is marked late, which changes only the wording of `via` in the answer.
    if (ai_threads_tab_opened_since(threads.delivery().thread_cache(), started_ms, label)) co_return WatchProof{"dom event", true};
    if (auto proof = co_await heavy_proof(probes, threads.delivery().frames(), before, nonce, kind, count_before)) co_return WatchProof{std::move(*proof), true};
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::expected<json, Refusal>>> open_by_extension_command(NewThreads& threads,
                                                                                                NewThreadRequest request) {
  const auto kind = kind_command(request.kind);
  // ai_threads_new_any sends only the three kinds that have a command, so this refusal is for
  // other callers.
  if (!kind) {
    co_return std::unexpected(Refusal{RefusalCode::no_extension_command,
                                      fmt::format("no extension command for '{}'", request.kind), nullptr,
                                      json{{"type", request.kind}}});
  }
  // Run as it stands for Claude and Kimi. For Codex it only names the command in the log and in
  // `via`, because open_codex_panel picks its own.
  const std::string command(kind->command);
  Gathered gathered;
  gathered.started_ms = threads.clock().unix_ms();
  // A staged label rules out the fast path, which returns without starting a settle task and so
  // would leave the label neither bound nor dropped.
  const bool fast = request.fast && !request.staged_key;
  // These readings must be finished before the command runs. A tab already present in the baseline
  // could not be proved new by the list or the count.
  if (!fast) {
    gathered.home_group = co_await ai_threads_home_group(threads.delivery().frames(), threads.census(), threads.delivery().thread_cache(),
                                                          threads.delivery().clock());
    gathered.before = co_await ai_threads_tab_resources_opt(threads.delivery().frames());
    gathered.count_before = co_await threads.probes().ai_kind_tab_count(request.kind);
  }

  std::optional<std::string> nonce;
  CommandResult result;
  if (request.kind == "codex") {
    // Kept beyond the open because both the watch and the settle task look for the tab by it.
    nonce = codex_panel_nonce(threads.clock().unix_ms());
    result = co_await open_codex_panel(threads.delivery().extension(), *nonce);
  } else {
    result = co_await run_command(threads.delivery().extension(), command, std::nullopt, false);
  }
  if (!result) base::log("[ai-threads] new {}: extension command {} rejected: {}", request.kind, command, result.error());

  // Here `ok` says that the command was accepted, not that a tab was seen. The answer is final
  // even when it is false, so a fast Codex or Kimi request does not reach the fallback.
  if (fast) {
    co_return json{{"ok", result.has_value()},
                   {"type", request.kind},
                   {"fast", true},
                   {"via", "extension command (fast, no DOM watch)"},
                   {"sid", nullptr},
                   {"tid", nullptr},
                   {"error", result ? json(nullptr) : json(result.error())}};
  }

  const bool keep = keep_in_group();
  // A rejected command skips the watch. Codex and Kimi then go straight to the fallback, and
  // Claude to its second attempt.
  if (result) {
    const std::optional<WatchProof> proof =
        co_await watch_new_tab(threads, gathered.started_ms, std::string(kind->label), gathered.before, nonce, request.kind,
                               gathered.count_before);
    if (proof) {
      // A late proof by the tab list reads "extension command (claude-vscode.editor.open,
      // confirmed late via tab list)".
      const std::string via = proof->late ? fmt::format("extension command ({}, confirmed late via {})", command, proof->proof)
                                          : fmt::format("extension command ({}, via {})", command, proof->proof);
      // From here the staged key belongs to the settle task. The answer does not wait for it,
      // which is why sid and tid are null and the staged note says the tab is still being
      // identified.
      spawn_settle_new_tab(threads, settle_request(request, gathered, keep, false, nonce));
      json answer{{"ok", true},
                  {"type", request.kind},
                  {"from_default", request.from_default},
                  {"sid", nullptr},
                  {"tid", nullptr},
                  {"result", {{"ok", true}, {"via", via}}},
                  {"staged", staged_answer(request.staged_key, request.name, request.tags, false)}};
      co_return control::with_hints(std::move(answer), kProvedNote, {"/ai-threads/run-prompt", "/ai-threads"});
    }
  }
  // The label stays staged on this exit, because the fallback receives the same key and either
  // binds or drops it.
  if (request.kind != "claude") co_return std::nullopt;

  if (co_await claude_second_attempt(threads, gathered)) {
    base::log("[ai-threads] new claude: newConversation opened nothing, editor.open did");
    // The baselines from before the first attempt are passed on again, now with claude_path set to
    // mark this as the second attempt.
    spawn_settle_new_tab(threads, settle_request(request, gathered, keep, true));
    co_return json{{"ok", true},
                   {"type", request.kind},
                   {"from_default", request.from_default},
                   {"staged", staged_answer(request.staged_key, request.name, request.tags, false)},
                   {"result",
                    {{"ok", true},
                     {"via", "extension command (claude-vscode.editor.open, after newConversation opened nothing)"}}}};
  }
  const std::string detail = result ? std::string("claude-vscode.editor.open produced no tab, twice")
                                    : fmt::format("the extension command was rejected: {}", result.error());
  // Read only for the log line, to show next to the count from before; it does not change the
  // outcome.
  const std::optional<std::size_t> now = co_await threads.probes().ai_kind_tab_count("claude");
  base::log("[ai-threads] new claude: {}; NOT falling back to the Ctrl+Shift+Escape chord (it has killed the process) "
            "(claude tabs before {}, now {})",
            detail, count_form(gathered.count_before), count_form(now));
  // No settle task was started for this request, so the label has to be dropped here.
  if (request.staged_key) staged_label_drop(*request.staged_key);
  // Returned as a held refusal, not as an empty optional, so the handler passes it on and tries
  // nothing else.
  co_return std::unexpected(Refusal{RefusalCode::claude_open_failed,
                                    fmt::format("could not open a new Claude conversation: {}. The workbench may still "
                                                "be loading; try again in a moment.",
                                                detail),
                                    json{{"note", kClaudeNote}},
                                    json{{"type", request.kind}, {"via", "extension command (no fallback for claude)"}}});
}

}  // namespace td::ai
