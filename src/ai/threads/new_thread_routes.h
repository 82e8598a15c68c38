#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// POST /ai-threads/new: a new AI conversation tab (the picker asks when the caller names no kind;
// kinds the user opens as terminals go to new-tui). POST /ai-threads/new-tui: the agent's own
// command-line program in a named terminal that sits as an editor tab.

namespace td::ai {

class NewThreads;

// The handlers serve this owner's opens from now on.
void install_new_thread_routes(NewThreads& threads);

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

// The new-tui route's waits.
struct NewTuiOptions {
  std::chrono::milliseconds rename_after_create{700};
};

}  // namespace td::ai
