#include "core/ai/terminal_launch.h"

#include <atomic>
#include <chrono>

#include "base/text.h"

namespace td::ai {
namespace {

std::atomic<std::uint64_t>& tab_action_at_ms() {
  // Process-wide: the tab keeper asks when any of this program's parts last opened or moved a tab.
  static std::atomic<std::uint64_t> at{0};
  return at;
}

}  // namespace

bool ai_open_as_terminal(const nlohmann::json& settings, const std::string& ai, const std::optional<std::string>& choice) {
  if (choice) return *choice == "terminal";
  return ai_open_as_terminal(settings, ai);
}

std::optional<CodexLaunch> codex_shell_argv(std::string_view probe_answer) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= probe_answer.size();) {
    const auto end = probe_answer.find('\n', start);
    const auto line = probe_answer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    lines.push_back(base::trim_white_space(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::optional<CodexLaunch> launch;
  for (auto line : lines) {
    if (line.starts_with('/')) {
      launch = CodexLaunch{std::string(line), {}};
      break;
    }
  }
  if (!launch) return std::nullopt;
  for (auto line : lines) {
    if (line == "CODEX-NO-DAEMON") {
      launch->args.push_back("--no-daemon");
      break;
    }
  }
  return launch;
}

void note_td_tab_action(const base::Clock& clock) { tab_action_at_ms().store(clock.unix_ms()); }

std::uint64_t td_tab_action_at_ms() { return tab_action_at_ms().load(); }

}  // namespace td::ai
