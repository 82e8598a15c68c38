#include "ai/sessions/claude_sessions.h"

#include <mutex>
#include <string>

#include "ai/sessions/scripts.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/guarded.h"

namespace td::ai {

base::Guarded<base::Taken<ConversationRecords>>& process_disk_sessions() {
  // A process-wide cache: the conversations on the one workspace's disk, read again when stale.
  static base::Guarded<base::Taken<ConversationRecords>> cache;
  return cache;
}

std::string_view claude_sessions_script() { return claude_sessions_script_source(); }

boost::asio::awaitable<ConversationRecords> ai_threads_disk_sessions_raw(const SessionScriptRunner& scripts,
                                                                        SessionScanLimits limits) {
  // The list grows with the transcripts (about 1.5 KB each): through the streamed exec it arrives
  // whole at any size, where the exec route would cut it at 64,000 bytes. The script's own error
  // output is dropped so that no warning can fall into the middle of the one JSON line.
  const auto output = co_await run_session_script_streamed(
      scripts, "claude session scan", python_heredoc_command(claude_sessions_script()) + " 2>/dev/null", limits.scan);
  if (!output || !*output) co_return ConversationRecords::array();
  auto list = last_line_json_list(**output);
  co_return list ? std::move(*list) : ConversationRecords::array();
}

boost::asio::awaitable<ConversationRecords> ai_threads_disk_sessions(const SessionScriptRunner& scripts,
                                                                    SessionScanLimits limits) {
  co_return co_await ai_threads_disk_sessions(process_disk_sessions(), scripts, limits);
}

boost::asio::awaitable<ConversationRecords> ai_threads_disk_sessions(base::Guarded<base::Taken<ConversationRecords>>& cache,
                                                                    const SessionScriptRunner& scripts,
                                                                    SessionScanLimits limits) {
  {
    std::lock_guard lock(cache.mutex);
    if (cache.value.fresh(limits.reuse)) co_return *cache.value.value;
  }
  ConversationRecords fresh = co_await ai_threads_disk_sessions_raw(scripts, limits);
  std::lock_guard lock(cache.mutex);
  if (!fresh.empty()) {
    cache.value.keep(fresh);
    co_return fresh;
  }
  co_return cache.value.value.value_or(ConversationRecords::array());
}

}  // namespace td::ai
