#include "ai/jobs/back_mode.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/ai/job_state/job_table.h"
#include "base/host_shim.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kPathAndProject = "export PATH=$HOME/.local/bin:$PATH; cd ~/project 2>/dev/null; ";

bool sid_char(char c, bool first) {
  const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

bool valid_back_sid(std::string_view sid) {
  if (sid.empty() || sid.size() > 128) return false;
  for (std::size_t i = 0; i < sid.size(); ++i) {
    if (!sid_char(sid[i], i == 0)) return false;
  }
  return true;
}

std::optional<std::string> back_mode_command(std::string_view type, std::string_view sid, std::string_view prompt) {
  const std::string s = base::shell_quote(sid);
  const std::string p = base::shell_quote(prompt);
  // "--" before the prompt: a prompt that begins with "-" is the user's text, never an option.
  if (type == "claude") return fmt::format("{}claude -p --resume {} -- {} < /dev/null 2>&1", kPathAndProject, s, p);
  if (type == "codex") {
    return fmt::format("{}codex exec --skip-git-repo-check resume {} -- {} < /dev/null 2>&1", kPathAndProject, s, p);
  }
  if (type == "kimi") {
    // Kimi takes the prompt as the value of -p, so it never reads as an option of its own.
    return fmt::format("{}(command -v kimi >/dev/null && kimi --print -r {} -p {} || kimi-cli --print -r {} -p {}) "
                       "< /dev/null 2>&1",
                       kPathAndProject, s, p, s, p);
  }
  return std::nullopt;
}

std::uint64_t back_time_limit(const json& body) {
  const json value = body.is_object() ? body.value("timeoutSec", json()) : json();
  std::optional<std::uint64_t> given;
  if (value.is_number_unsigned()) given = value.get<std::uint64_t>();
  else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) given = std::uint64_t(value.get<std::int64_t>());
  if (!given) return 180;
  return std::clamp<std::uint64_t>(*given, 30, 900);
}

std::string back_answer_text(std::string_view raw, std::string_view type) {
  std::vector<std::string_view> kept;
  for (std::string_view line : lines_of(base::trim(raw))) {
    if (line.starts_with("Warning:") || line.find("ERROR codex_core") != std::string_view::npos) continue;
    kept.push_back(line);
  }
  std::string answer = joined(kept);
  if (type != "codex") return answer;
  const std::vector<std::string_view> lines = lines_of(answer);
  std::optional<std::size_t> marker;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (base::trim(lines[i]) == "codex") marker = i;
  }
  if (!marker) return answer;
  std::vector<std::string_view> after;
  for (std::size_t i = *marker + 1; i < lines.size(); ++i) {
    if (base::trim_start(lines[i]).starts_with("tokens used")) break;
    after.push_back(lines[i]);
  }
  std::string reply(base::trim(joined(after)));
  return reply.empty() ? answer : reply;
}

BackOutcome back_mode_result(const BackRun& run, const std::string& type, const std::string& sid) {
  const bool writer_conflict = run.text.find("already has an active writer") != std::string::npos;
  const bool ok = !run.failed && !writer_conflict && run.text.find("Error:") == std::string::npos;
  const std::string answer = back_answer_text(run.text, type);
  json error;
  if (writer_conflict) error = kWriterConflict;
  else if (!ok) error = std::string(base::utf8_prefix(answer, 400));
  // Besides our own conflict text, a failing tool may say so in its own words.
  const bool open_in_editor = error.is_string() && error.get_ref<const std::string&>().find("open in the editor") != std::string::npos;
  json result = {{"ok", ok},
          {"mode", "back"},
          {"type", type},
          {"sid", sid},
          {"answer", ok ? json(answer) : json()},
          {"error", std::move(error)},
          {"_hints", {{"note", kBackNote}}}};
  return {std::move(result), open_in_editor};
}

boost::asio::awaitable<BackOutcome> inject_back_mode_task(base::Guarded<JobTable>& jobs, const base::Clock& clock,
                                                   workspace::EditorRoute route, std::string job, std::string command,
                                                   std::uint64_t limit_secs, std::string type, std::string sid) {
  auto run_in_workspace = [route = std::move(route), command = std::move(command), limit_secs]() -> BackRun {
    const workspace::RouteResult result = route.run(command, limit_secs);
    switch (result.kind) {
      case workspace::RouteResult::Kind::output:
        return {result.text, false};
      case workspace::RouteResult::Kind::failure:
        return {result.text, true};
      case workspace::RouteResult::Kind::unusable:
        break;
    }
    return {std::string(kContainerNoAnswer), true};
  };
  const BackRun run = co_await base::post_blocking("inject back mode", std::move(run_in_workspace));
  BackOutcome outcome = back_mode_result(run, type, sid);
  const std::string state = outcome.result.value("ok", false) ? "done" : "failed";
  outcome.result = ai_job_done(jobs, clock, job, state, std::move(outcome.result));
  co_return outcome;
}

}  // namespace td::ai
