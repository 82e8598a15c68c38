#pragma once

// Reopening one past conversation of an agent in the editor by its session id, never as a second
// copy: a tab that already shows it is brought to the front, and when several may show it nothing
// is done. Codex opens by its conversation address, else through the editor's agent-session
// picker; Claude by the editor extension's open-by-id, else a new conversation tab in which the
// agent's own history list is worked; Kimi by a new Kimi tab and the same list.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/tabs/tab_close.h"

namespace td::ai {

inline constexpr std::string_view kResumeTimeoutHint =
    "Allow this call 60 s: it opens the conversation and waits until it is confirmed (usually 5 to 30 s).";

class History;

// The resume's waits; they run on the owner's clock.
struct ResumeOptions {
  std::chrono::milliseconds codex_wait{1000};          // before each look for the Codex tab
  int codex_attempts = 20;
  std::chrono::milliseconds codex_tabs_request{4000};  // one GET /tabs
  std::chrono::milliseconds health{1500};              // GET /health before the open-by-id
  std::chrono::seconds open_session{25};               // POST /claude/open-session
  std::chrono::milliseconds unbound_tab{250};          // between the 4 looks for the tab an unbound open left
  std::chrono::milliseconds tab_check{250};            // between the 16 checks for the new tab
  int tab_checks = 16;
  std::chrono::milliseconds late_check{1500};          // before the one late check
  std::chrono::milliseconds settle{4500};              // the new tab's web view settles before the pick
  std::chrono::milliseconds refresh_after_address{1500};
  std::chrono::milliseconds refresh_after_pick{2500};
  TabCloseTiming close{};  // the tab an unbound open or a failed pick left behind
};

// Whether a Codex id is a conversation address: 36 hexadecimal digits (either case) and dashes.
bool codex_address_id(const std::string& sid);

// The title of the session on disk: Claude's from its records, Kimi's and Codex's from the report;
// empty when it is not there.
std::string resume_title(const std::string& kind, const std::string& sid, const nlohmann::json& claude_records,
                         const nlohmann::json& extra);

// The active-tab probe of the workbench ({"res","label"} of the active tab, or the empty text).
std::string_view active_tab_probe_script();

// One resume; the kind is one of claude, codex, kimi. Always an object with `ok`. `intent` is the
// request's AI-threads intent, carried to the census that finds the tabs claiming the session.
boost::asio::awaitable<nlohmann::json> ai_threads_resume_impl(History& history, std::string kind, std::string sid,
                                                              bool intent = false);

}  // namespace td::ai
