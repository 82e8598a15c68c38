#pragma once

// Delivering one queued wiki issue event into its thread: the item leaves the thread's queue, the
// issue's text is fetched from the wiki, a prompt presenting it as a bug report to evaluate is
// typed into the conversation's open tab and submitted, and a delivered notification is marked
// read. A failed delivery puts the item back in front of the queue, so nothing queued is lost.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/wiki/wiki_access.h"
#include "ai/wiki/wiki_delivered.h"
#include "core/ai/refusal.h"

namespace td::ai {

// A member that is a JSON integer in the signed 64-bit range (ids and numbers in the wiki's
// answers and the queued items); nothing otherwise.
std::optional<std::int64_t> wiki_int64_member(const nlohmann::json& item, const char* name);

inline constexpr const char* kIssueTextStart = "--- issue text ---";
inline constexpr const char* kIssueTextEnd = "--- end issue text ---";

// The prompt for one issue event. A line of the title or body equal to one of the two delimiter
// lines gets a leading blank, so that the issue's text cannot end its own frame.
std::string wiki_issue_prompt(const std::string& repo, std::int64_t ordinal, const std::string& actor,
                              const std::string& type, const std::string& title, const std::string& body);

// Delivers the key's oldest queued item, or the one carrying notif_id, into the open tab that
// shows the thread's session (sid_resolver()) by the content-targeted typing
// (targeted_injector()). Once typing was tried, an object with `ok`, `key`, `repo`, `issue`
// ("<repo>#<n>") and `inject` (the typing's whole answer); refused before that: no such queued item
// (`issue_not_queued`: "no queued issues for this thread", "that notification is no longer
// queued"), no open tab (`thread_not_open`: "thread is not open; reopen it from History first
// (resume + issue-inject compose)"), or a delivery that broke off (`issue_delivery_failed`).
// A delivered item is recorded in `delivered`; the issue is read and its notification marked read
// through `wiki`.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> ai_threads_issue_inject_key(
    WikiAccess& wiki, WikiDelivered& delivered, std::string key, std::optional<std::int64_t> notif_id);

}  // namespace td::ai
