/*
 * Waits out a delay, runs a listing script in the workspace and looks in its output for the
 * identifier of each required extension. run() drives the sequence and hands the listing to
 * judge_installed_extensions, which logs that it cannot judge, logs that everything is there, or
 * logs and raises a single toast naming what is absent. A listing that failed, ran out of time or
 * came back blank is not taken as extensions being absent.
 */
#include "diagnostics/ops/extension_check.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ai/app_events.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "diagnostics/ops/scripts.h"

namespace td::diagnostics {
namespace {

struct Required {
  std::string_view id;
  std::string_view label;
};
// The order here is the order in which absent extensions are named in the log line and the toast.
constexpr std::array<Required, 4> kRequired{{
    {"openai.chatgpt", "Codex"},
    {"velk.velk-vscode", "the Velk editor bridge"},
    {"anthropic.claude-code", "Claude Code"},
    {"velk.velk-theme", "the Velk theme"},
}};

}  // namespace

boost::asio::awaitable<workspace::ExecResult> ExtensionCheck::list_in_workspace(std::string script) {
  co_return co_await workspace::wsl_exec_velk_stdin_async("bash -s", std::move(script));
}

// The result of the event is dropped and the log line is written either way, so the log keeps the
// text even when no window shows it.
void pane_toast(const std::string& kind, const std::string& message, const std::string& detail,
                std::uint64_t duration_ms, const std::string& group) {
  (void)ai::emit_app_event("td-toast", nlohmann::json{{"detail", detail},
                                                      {"duration", duration_ms},
                                                      {"groupId", group},
                                                      {"message", message},
                                                      {"type", kind}});
  base::log("[{}] toast [{}] {} | {}", group, kind, message, detail);
}

void judge_installed_extensions(const std::optional<std::string>& installed) {
  if (!installed) {
    base::log("[extensions] could not read the installed set (workspace not ready?); skipping the check");
    return;
  }
  const std::string lower = base::to_lower(*installed);
  if (base::trim(lower).empty()) {
    base::log("[extensions] extensions.json unreadable or empty; skipping the check rather than crying wolf");
    return;
  }
  std::vector<std::string_view> labels;
  std::vector<std::string_view> ids;
  for (const Required& row : kRequired) {
    // A substring search over the whole text, so the listing may have whatever layout the script
    // prints, and an identifier followed by a version still matches. Both sides are lower-cased,
    // so casing does not matter.
    if (lower.find(base::to_lower(row.id)) != std::string::npos) continue;
    labels.push_back(row.label);
    ids.push_back(row.id);
  }
  if (ids.empty()) {
    base::log("[extensions] all {} expected editor extensions present", kRequired.size());
    return;
  }
  base::log("[extensions] MISSING from this workspace: {} ({}). Their sidebar icons and toolbar buttons will not appear.",
            fmt::join(labels, ", "), fmt::join(ids, " "));
  // The last join repeats the flag between identifiers, so a and b give one command:
  // "--install-extension a --install-extension b".
  pane_toast("warning", fmt::format("{} missing from your editor", fmt::join(labels, ", ")),
             fmt::format("Your workspace does not have {}. That is why the matching sidebar icon and its new-thread "
                         "button are absent. Install with: code-server --install-extension {} then reload the editor.",
                         fmt::join(ids, " and "), fmt::join(ids, " --install-extension ")),
             0, "extensions");
}

boost::asio::awaitable<void> ExtensionCheck::run() {
  co_await boundaries_.clock.sleep_for(options_.first_delay);
  auto listed = co_await base::within(boundaries_.clock, options_.list_limit,
                                      boundaries_.list(std::string(extensions_list_script())));
  std::optional<std::string> installed;
  // Two layers: the outer one belongs to the time limit, the inner one to the listing itself. If
  // either has no value, `installed` stays unset and the check is skipped.
  if (listed && *listed) installed = std::move(**listed);
  judge_installed_extensions(installed);
}

// The task runs a member coroutine, so this object and the clock it refers to must outlive it, the
// long first delay included.
void ExtensionCheck::spawn() { base::spawn_task("extension-check", run()); }

}  // namespace td::diagnostics
