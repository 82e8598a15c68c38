#pragma once
// The demo toolbar's driver: one named action per POST /demo/run, answered with the log of
// every step it took, so each button press leaves a record that can be read afterwards.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"

namespace td::ai::demo {

class DemoDriver;

// One request's run: its inputs, the overall flag (true at the start; a failed step clears it
// where the action says so, nothing sets it back) and the step log in the order the steps ran.
struct DemoRun {
  base::PortConfig ports;
  // The driver whose calls, waits, clock and panel the action uses (the page actions run in the
  // panel's frames; the welcome payoff and they reach nothing else).
  const DemoDriver* driver = nullptr;
  std::string action;
  std::string text;
  bool ok = true;
  nlohmann::json steps = nlohmann::json::array();

  void add(nlohmann::json step) { steps.push_back(std::move(step)); }
  void fail() { ok = false; }
};

// The evaluation-form step record: "endpoint" is always "POST /eval-in" and "params"."js" keeps the
// first 140 characters of the script (never cutting inside a character); `find` absent is null.
nlohmann::json api_step(std::string_view step, std::string_view target, std::optional<std::string_view> find,
                        std::string_view js, bool ok, std::string detail, std::string_view via);

// A direct-form step with the members every step has; callers add "params", "detail" or "via".
nlohmann::json direct_step(std::string_view step, std::string_view endpoint, bool ok);

// Action families kept in files of their own. Each answers whether the action name is one of
// its own and, when it is, has run it into `run`.
boost::asio::awaitable<bool> run_chat_action(DemoRun& run);    // type … ensure-claude-open
boost::asio::awaitable<bool> run_signin_action(DemoRun& run);  // verify-auth … reinject-claude-creds

// The browser sign-in automation's answer as the authorize-in-browser action records it: the
// other platform's automation answers with its log and the window it clicked in, this one with a
// refusal, and both are told the same way.
void record_authorize_answer(DemoRun& run, const nlohmann::json& answer, bool dry_run);

// The sign-in button search's answer as the scan-auth-button action records it: one step, found
// or not, that never fails the run.
void record_auth_button_answer(DemoRun& run, const nlohmann::json& answer);

}  // namespace td::ai::demo
