#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/sessions/claude_sessions.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_stores.h"

// The census's row work: every AI tab of the tab strip turned into a thread row with the chat web
// view that draws it, the conversation it holds (its session id), what the agent is doing, its
// saved draft and name; then the resume pins and the settling of session ids that several rows
// claim. A pure function over one census's inputs, so that recorded inputs can be replayed.

namespace td::ai {

// Everything one census gathered before its rows are built.
struct ThreadBindingInputs {
  nlohmann::json tab_strip = nlohmann::json::object();  // the tab-strip script's record
  std::vector<nlohmann::json> contexts;                 // the chat web views' answers
  ConversationRecords sessions = ConversationRecords::array();  // the Claude conversations on disk
  nlohmann::json names = nlohmann::json::object();   // thread key -> custom name
  nlohmann::json drafts = nlohmann::json::object();  // thread key or web-view id -> {text, saved_ms}
  // (resource, session id) of the rows of the previous census.
  std::vector<std::pair<std::string, std::string>> previous_pairs;
  std::map<std::string, std::string> kimi;              // Kimi tab label -> session id
  std::map<std::string, ThreadActivity> activity;       // bare session id -> latest activity word
  std::map<std::string, ResumePin> resumed;             // tab resource -> the conversation a resume opened
  std::uint64_t now_ms = 0;
};

// The counts the summary reports.
struct CensusCounts {
  std::uint32_t rows = 0;
  std::uint32_t instantiated = 0;  // rows bound to a chat web view
  std::uint32_t foreground = 0;
  std::uint32_t composers = 0;     // chat web views with a chat box
  std::uint32_t remote_control = 0;
  std::map<std::string, std::uint32_t> by_type;  // "?" for a row without a text type
};

// A session id taken from a row because another row keeps it.
struct ClearedClaim {
  std::string label;
  std::string sid;
};

struct ThreadBinding {
  nlohmann::json groups = nlohmann::json::array();
  CensusCounts counts;
  std::vector<ClearedClaim> cleared;
};

ThreadBinding ai_threads_bind_threads(const ThreadBindingInputs& inputs);

// The pairs (res, sid) of a cached census's rows: res neither empty nor "new", sid non-empty.
std::vector<std::pair<std::string, std::string>> census_claims(const nlohmann::json& census);

// The labels of the Kimi rows of a tab-strip record whose id is worth looking up: only when some
// saved name is a Kimi thread's (a user without named Kimi threads never pays for the lookups).
std::vector<std::string> kimi_labels_to_look_up(const nlohmann::json& tab_strip, const nlohmann::json& names);

// Logs the "sid dedupe" line of each cleared claim the first time `stores`' texts logged once see
// its label and id.
void log_cleared_claims(SharedStores& stores, const std::vector<ClearedClaim>& cleared);

}  // namespace td::ai
