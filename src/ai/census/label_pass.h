#pragma once

// The census's label phase, after the session-id de-duplication: settles the staged labels of
// newly created threads, then writes each row's tags, mention, repository link, watch figures,
// repository suggestion and queued wiki issues from the stores.

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/sessions/claude_sessions.h"

namespace td::ai {

// `groups` is the census's groups array; `sessions` the Claude session records of this census
// (their "session_id" and "born"); `now_ms` the census's wall time (Unix milliseconds), which the
// staged labels' ages are told by. Answers the groups with the label members written.
boost::asio::awaitable<nlohmann::json> ai_threads_label_pass(nlohmann::json groups, ConversationRecords sessions,
                                                            std::uint64_t now_ms);

}  // namespace td::ai
