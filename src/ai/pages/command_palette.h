#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/devtools_session.h"
#include "base/clock.h"
#include "core/ai/refusal.h"
#include "webview/eval/cdp_gate.h"

// Runs an editor command by its title through the command palette, typed with trusted input over
// a page-debugging session, and can then pick a row of the list the command opens. The way of
// last resort, for commands that neither the editor extension nor a keybinding can run. WebKitGTK
// serves no debugging endpoint, so on Linux every run answers "command palette unavailable" at
// once and sends nothing; callers go on with their keybinding routes.

namespace td::ai {

// The text a command row must hold: what follows the title's last ":" (the whole title without
// one), trimmed of Unicode white space and lower-cased.
std::string palette_wanted_label(std::string_view command);
// The text a pick row must hold: the pick lower-cased, neither trimmed nor split.
std::string palette_wanted_pick(std::string_view pick);
// Whether the row, lower-cased, contains the wanted text. An empty wanted text is contained in
// every row, the empty one too.
bool palette_row_matches(std::string_view row, std::string_view wanted);

struct PaletteTiming {
  std::chrono::milliseconds palette{100};      // between the 20 looks for the palette
  std::chrono::milliseconds command_row{100};  // between the 20 reads of the command row
  std::chrono::milliseconds list{150};         // before each of the 30 looks for the command's list
  std::chrono::milliseconds pick_row{120};     // between the 25 reads of the pick row
  DevtoolsSessionTiming session{};
};

// {ok:true, command, matched_row[, picked_row]}, or why the command or the pick did not run (the
// refusal's answer {ok:false, error[, command][, top_row]}). Nothing is thrown, retried or logged.
// The pauses are on `clock`.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> palette_exec_pick(base::Clock& clock,
                                                                                 webview::GateContext gate,
                                                                                 std::string command,
                                                                                 std::optional<std::string> pick,
                                                                                 PaletteTiming timing = {});
// The same as an answer for callers that hand it on: every outcome is one object with `ok`.
boost::asio::awaitable<nlohmann::json> ai_threads_palette_exec(base::Clock& clock, webview::GateContext gate, std::string command,
                                                               PaletteTiming timing = {});
boost::asio::awaitable<nlohmann::json> ai_threads_palette_exec_pick(base::Clock& clock, webview::GateContext gate, std::string command,
                                                                    std::optional<std::string> pick,
                                                                    PaletteTiming timing = {});
// One run; the caller holds the page-access gate.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> ai_threads_palette_exec_pick_unlocked(
    base::Clock& clock, std::string command, std::optional<std::string> pick, PaletteTiming timing = {});

}  // namespace td::ai
