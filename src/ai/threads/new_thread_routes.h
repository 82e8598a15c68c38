#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/jobs/picker.h"
#include "base/slot.h"
#include "control/dispatch.h"

// POST /ai-threads/new: a new AI conversation tab (the picker asks when the caller names no kind;
// kinds the user opens as terminals go to new-tui). POST /ai-threads/new-tui: the agent's own
// command-line program in a named terminal that sits as an editor tab.

namespace td::ai {

void install_new_thread_routes();

// One agent's terminal: its tab label, the line typed into a plain terminal, the probe that finds
// its program, and its icons.
struct TuiKind {
  std::string_view kind;
  std::string_view label;
  std::string_view launch;
  std::string_view probe;
  std::string_view vendor_icon;
  std::string_view icon;
  std::string_view color;
};
// None for a kind outside the four.
const TuiKind* tui_kind(std::string_view kind);

// The terminal description sent to the editor extension: the launch line, or the program itself
// when `program` is given (then with the thread's marks in its environment). Icons as the
// extension's verbs allow.
nlohmann::json tui_description(const TuiKind& kind, const std::vector<std::string>& verbs,
                               const std::optional<std::pair<std::string, std::vector<std::string>>>& program);

// The program a kind's probe found: for codex by `codex_shell_argv`, else the last non-empty line
// when it is an absolute path; none otherwise.
std::optional<std::pair<std::string, std::vector<std::string>>> tui_program(std::string_view kind,
                                                                            std::string_view probe_output);

struct NewTuiTiming {
  std::chrono::milliseconds rename_after_create{700};
};

// What the two routes reach; tests put fakes here.
struct NewThreadRouteSteps {
  std::function<boost::asio::awaitable<void>(std::uint64_t hold_secs)> wake;
  std::function<boost::asio::awaitable<AiPickOutcome>(control::SharedApp app, std::string source, std::string preview,
                                                      std::string app_tag, std::optional<std::string> prefer)>
      pick;
  std::function<void(const control::SharedApp& app, std::string message)> toast;
  std::function<boost::asio::awaitable<void>(std::string kind)> first_run_seed;
  // The detached first-run pass of a kind that has one (codex, antigravity); nothing when none is
  // in this build.
  std::function<void(std::string kind)> first_run_pass;
  std::function<nlohmann::json()> settings;
  std::function<boost::asio::awaitable<nlohmann::json>(nlohmann::json body)> new_any;
  // POSTs {"type": kind} to this program's own /ai-threads/new-tui.
  std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>(std::string kind)> forward_new_tui;

  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()> claude_seed_now;
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string command,
                                                                               std::optional<nlohmann::json> args)>
      vscode_command;
  // The editor extension's verbs; none when it did not answer.
  std::function<boost::asio::awaitable<std::optional<std::vector<std::string>>>()> verbs;
  // A workspace command's output, its failure, or none when it could not run.
  std::function<boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>>(
      std::string command, std::uint64_t limit_secs)>
      exec;
  std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>(
      std::string path, nlohmann::json body, std::uint64_t limit_secs)>
      post_json;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  NewTuiTiming timing{};
};
base::Slot<NewThreadRouteSteps>& new_thread_route_steps();

}  // namespace td::ai
