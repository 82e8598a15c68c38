#pragma once

// The census's label phase, after the session-id de-duplication: settles the staged labels of
// newly created threads, then writes each row's tags, mention, repository link, watch figures,
// repository suggestion and queued wiki issues from the stores.

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/mention_roster.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_stores.h"
#include "core/ai/wiki_thread_stores.h"

namespace td::ai {

// What the label phase reads and writes besides the rows: the names', tags' and repository links'
// files, the labels staged for threads without a session id yet, the runner of the mention
// roster's script with the roster kept, and the wiki side's notes per thread; held by reference,
// they must outlive the pass.
struct LabelPassStores {
  const ThreadStoreFiles& files;
  base::Guarded<std::vector<StagedLabel>>& staged;
  const SessionScriptRunner& scripts;
  base::Guarded<base::Taken<MentionRoster>>& roster;
  WikiThreadStores& wiki;
};

// `groups` is the census's groups array; `sessions` the Claude session records of this census
// (their "session_id" and "born"); `now_ms` the census's wall time (Unix milliseconds), which the
// staged labels' ages are told by. Answers the groups with the label members written.
boost::asio::awaitable<nlohmann::json> ai_threads_label_pass(LabelPassStores stores, nlohmann::json groups,
                                                            ConversationRecords sessions, std::uint64_t now_ms);

}  // namespace td::ai
