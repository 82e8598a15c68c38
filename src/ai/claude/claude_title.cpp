#include "ai/claude/claude_title.h"

#include <fmt/format.h>

#include "ai/pages/extension_client.h"
#include "core/ai/thread_stores.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/tasks.h"
#include "core/workspace/exec/extension_ports.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kWrittenMark = "TD_TITLE_WRITTEN";
constexpr std::string_view kOpened = "\"ok\":true";

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool sid_is_safe(const std::string& sid) {
  if (sid.empty()) return false;
  for (const char c : sid) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// Runs a workspace command off the task threads; a failed command gives no output.
boost::asio::awaitable<std::string> run(const ClaudeTitleIo& io, const std::string& command) {
  auto call = [exec = io.exec, command] { return exec(command); };
  workspace::ExecResult result = co_await base::post_blocking("claude title", std::move(call));
  co_return result ? *result : std::string();
}

std::string post_command(std::string_view body_b64, std::uint16_t port, std::string_view path, int limit_secs) {
  return fmt::format("echo {} | base64 -d | curl -s -m {} -X POST http://127.0.0.1:{}{} -H 'content-type: "
                     "application/json' --data-binary @-",
                     body_b64, limit_secs, port, path);
}

bool thread_busy(const std::string& sid) {
  const auto activity = ai_threads_activity();
  const auto found = activity.find(sid);
  return found != activity.end() && found->second.activity != "idle";
}

// Closes the tab and opens the session again, in one command: reopened when the open answered
// "ok":true.
boost::asio::awaitable<bool> reopen_tab(const ClaudeTitleIo& io, const std::string& sid, const std::string& label) {
  // Finding the extension's port may probe its candidates: off the task threads.
  auto find_port = io.port;
  const std::uint16_t port = co_await base::post_blocking("velk-vscode port", std::move(find_port));
  const std::string close_b64 = base::base64_encode(compact({{"kind", "claude"}, {"label", label}}));
  const std::string open_b64 = base::base64_encode(compact({{"sessionId", sid}}));
  const std::string both = post_command(close_b64, port, "/tabs/close", 8) + " >/dev/null; sleep 1; " +
                           post_command(open_b64, port, "/claude/open-session", 15);
  co_return (co_await run(io, both)).find(kOpened) != std::string::npos;
}

}  // namespace

std::optional<std::string> claude_title_records(const std::string& sid, const std::string& name) {
  if (name.empty() || !sid_is_safe(sid)) return std::nullopt;
  const json title{{"customTitle", name}, {"sessionId", sid}, {"type", "custom-title"}};
  const json agent{{"agentName", name}, {"sessionId", sid}, {"type", "agent-name"}};
  return compact(title) + "\n" + compact(agent) + "\n";
}

boost::asio::awaitable<json> claude_title_write(ClaudeTitleIo io, base::Clock& /*clock*/, std::string sid, std::string name,
                                                std::string label, bool reopen) {
  const std::optional<std::string> records = claude_title_records(sid, name);
  if (!records) co_return json(nullptr);
  // The sid is hex and "-" only, and the records travel as base64: nothing of either reaches the
  // shell as code.
  const std::string command = fmt::format(
      "f=$(ls ~/.claude/projects/*/{0}.jsonl 2>/dev/null | head -1); [ -n \"$f\" ] && echo {1} | base64 -d >> \"$f\" "
      "&& echo {2}",
      sid, base::base64_encode(*records), kWrittenMark);
  const bool written = (co_await run(io, command)).find(kWrittenMark) != std::string::npos;
  const bool busy = thread_busy(sid);
  bool reopened = false;
  if (written && !busy && reopen && !label.empty()) {
    reopened = co_await reopen_tab(io, sid, label);
  }
  const std::string_view written_text = written ? "written to the session" : "NOT written (session file not found)";
  const std::string_view reopen_text = reopened ? "tab reopened, the new name shows now"
                                       : busy   ? "thread busy: the tab shows it on its next open"
                                                : "tab not reopened";
  base::log("[ai-threads] rename {}: Claude title {} ({})", sid, written_text, reopen_text);
  co_return json{{"busy", busy}, {"reopened", reopened}, {"written", written}};
}

boost::asio::awaitable<json> program_claude_title_write(base::Clock& clock, std::string sid, std::string name,
                                                        std::string label, bool reopen) {
  return claude_title_write(ClaudeTitleIo{}, clock, std::move(sid), std::move(name), std::move(label), reopen);
}

}  // namespace td::ai
