/*
 * Asks the workspace which Codex backend is installed and running, and turns the answer into one
 * decision. probe runs the command from codex_probe_command, codex_probe_report picks the marked
 * line out of the output, and codex_runtime_gate maps that JSON to a CodexGate. The gate is then
 * worded for the log by codex_runtime_line and reduced to a comparable text by codex_gate_key.
 * codex_backend wraps a runtime in callbacks, so its users need not hold the class itself.
 */
#include "ai/codex/codex_runtime.h"

#include <fmt/format.h>

#include "ai/codex/scripts.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"

namespace td::ai {

using nlohmann::json;

namespace {

std::vector<CodexBusyThread> busy_pairs(const json& report) {
  std::vector<CodexBusyThread> pairs;
  const json* busy = base::json_member(report, "busy");
  if (!busy || !busy->is_array()) return pairs;
  for (const json& entry : *busy) {
    // An entry without id or title still becomes a pair: a non-empty list is what makes the gate
    // blocked, so dropping the entry could report a working backend as ready.
    pairs.push_back({base::json_text_or(entry, "id", ""), base::json_text_or(entry, "title", "")});
  }
  return pairs;
}

// The thread list of a blocked line: a failed question's placeholder as it is, a title in quotes,
// else the start of the id.
std::string blocked_threads(const std::vector<CodexBusyThread>& busy) {
  std::string out;
  for (const auto& pair : busy) {
    if (!out.empty()) out += ", ";
    if (pair.id == "?") {
      out += pair.title;
    } else if (!pair.title.empty()) {
      out += "\"" + pair.title + "\"";
    } else {
      out += base::utf8_prefix(pair.id, 8);
    }
  }
  return out;
}

}  // namespace

// The order of the checks decides. No installed list means unreadable, and a backend that is not
// alive counts as consistent whatever else the report holds. An orphan comes before the version
// comparison, so it is found even when no newer version is installed. Only a report with both
// versions can end as deferred, blocked or ready.
CodexGate codex_runtime_gate(const json& report) {
  CodexGate gate;
  const std::string running = base::json_text_or(report, "running", "");
  const std::string newer = base::json_text_or(report, "newer_installed", "");
  const json* installed = base::json_member(report, "installed");
  if (!installed || !installed->is_array() || installed->empty()) {
    gate.kind = CodexGate::Kind::unreadable;
    return gate;
  }
  if (!base::json_true(report, "alive")) return gate;

  const std::int64_t pid = std::max<std::int64_t>(base::json_signed(report, "pid").value_or(0), 0);
  bool orphan_sign = false;
  if (const json* socket_ok = base::json_member(report, "socket_ok"); socket_ok && *socket_ok == false) {
    orphan_sign = true;
  }
  if (const auto unavailable = base::json_text(report, "unavailable_at")) {
    const auto attached = base::json_text(report, "attached_at");
    // The stamps are compared as text, which gives the order in time only if both use the same
    // sortable format. Without an attached_at, unavailable_at alone is a sign.
    if (!attached || *unavailable > *attached) orphan_sign = true;
  }
  // An orphan sign without a positive pid leaves no process to stop, so the report goes on to the
  // version checks.
  if (pid > 0 && orphan_sign) {
    gate.kind = CodexGate::Kind::orphaned;
    gate.pid = pid;
    return gate;
  }
  if (running.empty() || newer.empty()) return gate;

  gate.running = running;
  gate.newer = newer;
  gate.busy = busy_pairs(report);
  if (base::json_true(report, "attached")) {
    gate.kind = CodexGate::Kind::deferred;
  } else if (base::json_member(report, "probe_error")) {
    gate.kind = CodexGate::Kind::blocked;
    // An unanswered probe proves nothing about idleness, so it counts as blocked, never ready. The
    // "?" id makes blocked_threads print the text without quotes.
    gate.busy = {{"?", "backend did not answer the idle probe"}};
  } else {
    gate.kind = gate.busy.empty() ? CodexGate::Kind::ready : CodexGate::Kind::blocked;
  }
  return gate;
}

std::string short_ver(std::string_view version) {
  const auto first = version.find('.');
  if (first == std::string_view::npos) return std::string(version);
  // For 26.415.1234 the dots are at 2 and 6, so the first six characters stay. With a single dot
  // the second search gives npos and substr returns the whole text.
  const auto second = version.find('.', first + 1);
  return std::string(version.substr(0, second));
}

std::string codex_runtime_line(const CodexGate& gate) {
  const std::string running = short_ver(gate.running);
  const std::string newer = short_ver(gate.newer);
  switch (gate.kind) {
    case CodexGate::Kind::blocked:
      return fmt::format(
          "Codex updated to {} but its previous backend ({}) is still running a turn in {}: no view can show it; "
          "interrupting that turn (the thread resumes from disk), switching over, then reopening the tabs",
          newer, running, blocked_threads(gate.busy));
    case CodexGate::Kind::ready:
      return fmt::format("Codex backend {} is older than the installed extension {} and idle: switching it over now",
                         running, newer);
    case CodexGate::Kind::deferred:
      return fmt::format(
          "Codex {} is attached to the previous backend ({}); views work, the upgrade is deferred by the velk/codex "
          "runtime until it is idle{}",
          newer, running, gate.busy.empty() ? std::string() : fmt::format(" ({} turn(s) running)", gate.busy.size()));
    case CodexGate::Kind::orphaned:
      return fmt::format(
          "Codex's backend (pid {}) is running but nothing can reach it (its socket in /tmp is gone): stopping it and "
          "reloading the editor so Codex starts a new one",
          gate.pid);
    case CodexGate::Kind::consistent:
      return "Codex runtime consistent with the installed extension";
    case CodexGate::Kind::unreadable:
      return "Codex runtime state unreadable (no velk/codex runtime on this workspace?)";
  }
  return {};
}

// Two gates with equal keys count as the same state for gate_notify. Threads a and b give
// "blocked|1.2.3|1.3.0|a,b"; a changed title leaves the key alone, while another thread, or the
// same ones in another order, changes it. The number of running turns in a deferred gate is left
// out too.
std::string codex_gate_key(const CodexGate& gate) {
  switch (gate.kind) {
    case CodexGate::Kind::blocked: {
      std::string ids;
      for (const auto& pair : gate.busy) ids += (ids.empty() ? "" : ",") + pair.id;
      return fmt::format("blocked|{}|{}|{}", gate.running, gate.newer, ids);
    }
    case CodexGate::Kind::ready:
      return fmt::format("ready|{}|{}", gate.running, gate.newer);
    case CodexGate::Kind::deferred:
      return fmt::format("deferred|{}|{}", gate.running, gate.newer);
    case CodexGate::Kind::orphaned:
      return fmt::format("orphaned|{}", gate.pid);
    case CodexGate::Kind::consistent:
      return "ok";
    case CodexGate::Kind::unreadable:
      return "unknown";
  }
  return {};
}

std::vector<std::string> codex_uninstantiated_rows(const json& census) {
  std::vector<std::string> rows;
  const json* groups = base::json_member(census, "groups");
  if (!groups || !groups->is_array()) return rows;
  for (const json& group : *groups) {
    const json* threads = base::json_member(group, "threads");
    if (!threads || !threads->is_array()) continue;
    for (const json& thread : *threads) {
      const std::string res = base::json_text_or(thread, "res", "");
      if (base::json_text_or(thread, "type", "") == "codex" && !base::json_true(thread, "tui") && !res.empty() &&
          !base::json_true(thread, "instantiated")) {
        rows.push_back(res);
      }
    }
  }
  return rows;
}

std::string codex_probe_command(bool interrupt) {
  return python_pipe_command(codex_probe_script_source()) + " " + (interrupt ? "interrupt" : "") + " 2>&1";
}

// The result is a view into output, so it is valid only as long as the caller keeps that text.
std::optional<std::string_view> codex_marker_line(std::string_view output, std::string_view marker) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // The last line may lack a newline. The remainder must then become empty explicitly, because
    // npos + 1 wraps to 0 and the search would start over without end.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(marker)) return line;
  }
  return std::nullopt;
}

std::optional<json> codex_probe_report(std::string_view output) {
  constexpr std::string_view kPrefix = "TDCXRT ";
  const auto line = codex_marker_line(output, kPrefix);
  if (!line) return std::nullopt;
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next check
  // turns into no report.
  json report = json::parse(line->substr(kPrefix.size()), nullptr, false);
  if (report.is_discarded() || !report.is_object()) return std::nullopt;
  return report;
}

CodexRuntime::CodexRuntime(Boundaries boundaries) : CodexRuntime(std::move(boundaries), Options{}) {}
CodexRuntime::CodexRuntime(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

boost::asio::awaitable<std::optional<json>> CodexRuntime::probe(bool interrupt) {
  const auto& options = options_;
  const auto limit = interrupt ? options.interrupt_probe_limit : options.probe_limit;
  std::string command = codex_probe_command(interrupt);
  // The result has two layers: an empty optional is a time-out, an error inside it a failed run.
  // Both are logged and end as no report, so callers see one kind of failure and can simply try
  // again.
  const auto ran = co_await run_session_script(boundaries_.scripts, "codex runtime probe", std::move(command), limit);
  if (!ran) {
    base::log("[codex-runtime] probe timed out ({}s)", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    co_return std::nullopt;
  }
  if (!*ran) {
    base::log("[codex-runtime] probe failed: {}", base::utf8_prefix(ran->error(), 120));
    co_return std::nullopt;
  }
  co_return codex_probe_report(**ran);
}

// The callbacks hold a reference to the runtime, which must outlive the returned backend and its
// copies.
CodexBackend codex_backend(CodexRuntime& runtime) {
  return {
      .probe = [&runtime](bool interrupt) { return runtime.probe(interrupt); },
      .swap = [&runtime](json report) { return runtime.swap(std::move(report)); },
      .recover_orphan = [&runtime](std::int64_t pid) { return runtime.recover_orphan(pid); },
      .swapped_at = [&runtime] { return runtime.swapped_at_ms(); },
      .notify = [&runtime](const CodexGate& gate) { runtime.gate_notify(gate); },
      .start_swapper = [&runtime] { runtime.spawn_swapper(); },
      .toast = [&runtime](std::string_view kind, std::string_view message, std::string_view detail,
                          std::uint64_t duration_ms) { runtime.toast(kind, message, detail, duration_ms); },
  };
}

}  // namespace td::ai
