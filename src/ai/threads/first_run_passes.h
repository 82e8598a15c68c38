#pragma once

// Getting a new agent panel past its first-run pages for the user: Codex's onboarding walk (Next,
// Next, Continue) and Antigravity's data-sharing notice (every box switched off before Continue).
// Each pass evaluates its page script in every chat web view of the editor, presses at most what
// the script presses, and logs each press.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace td::ai {

class NewThreads;

std::string_view codex_first_run_script();
std::string_view antigravity_first_run_script();

// The passes' budgets and pauses; their time is the owner's clock.
struct FirstRunOptions {
  std::chrono::milliseconds second{1000};         // the unit of the budgets and of the whole-second checks
  std::chrono::milliseconds codex_cycle{1200};     // between two Codex collections
  std::chrono::milliseconds antigravity_cycle{1500};
};

// Runs a page script in every chat web view: the JSON answers.
using FirstRunCollect = std::function<boost::asio::awaitable<std::vector<nlohmann::json>>(std::string script)>;

// The number of Codex buttons pressed. Once a pass has seen the onboarding through (or a pass of
// 30 s or more saw none), later passes return 0 at once; while one pass runs, another waits the
// smaller of its budget and 3 s and returns 0.
boost::asio::awaitable<std::uint32_t> codex_first_run_pass(NewThreads& threads, std::uint32_t budget_secs);
// The number of Continue presses.
boost::asio::awaitable<std::uint32_t> antigravity_first_run_pass(NewThreads& threads, std::uint32_t budget_secs);

// After a new conversation of the kind opened: a background pass of 40 s (codex) or 45 s
// (antigravity); nothing for other kinds.
void spawn_first_run_presser(NewThreads& threads, const std::string& kind);

}  // namespace td::ai
