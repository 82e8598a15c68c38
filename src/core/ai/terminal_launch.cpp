#include "core/ai/terminal_launch.h"

#include <atomic>
#include <chrono>

#include "base/text.h"

namespace td::ai {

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

}  // namespace td::ai
