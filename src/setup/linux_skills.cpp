#include "setup/linux_skills.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/tasks.h"
#include "base/text.h"
#include "setup/scripts.h"
#include "setup/setup.h"

namespace td::setup {

// Generated at build time from the files under skills/.
std::span<const skills::SkillDoc> builtin_skill_table();

void start_skills_keeper(const shell::AppHandle&, base::Clock& clock) { skills::spawn_keeper(clock); }

namespace skills {

namespace {

// The last line of the output (lines end "\n" or "\r\n") that begins with the prefix.
std::optional<std::string> last_line_starting(std::string_view output, std::string_view prefix) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(prefix)) found = std::string(line);
    start = end + 1;
  }
  return found;
}

using Machine = std::shared_ptr<const workspace::MachineExec>;

boost::asio::awaitable<workspace::ExecResult> exec_in_workspace(Machine exec, std::string command, uint64_t limit_secs) {
  auto call = [exec, command = std::move(command), limit_secs] { return exec->dexec_long(command, limit_secs); };
  co_return co_await base::post_blocking("linux-skills", std::move(call));
}

boost::asio::awaitable<bool> wait_until_ready(const KeeperTiming& timing, Machine exec, base::Clock& clock) {
  for (int probe = 1; probe <= timing.probes; ++probe) {
    auto answer = co_await exec_in_workspace(exec, "test -d ~/.claude && echo ok", timing.probe_limit_secs);
    if (answer && answer->find("ok") != std::string::npos) co_return true;
    if (probe < timing.probes) co_await clock.sleep_for(timing.probe_spacing);
  }
  co_return false;
}

boost::asio::awaitable<void> deliver_builtin_set(const KeeperTiming& timing, Machine exec) {
  const std::vector<std::string> commands = delivery_commands(apply_script());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const bool last = i + 1 == commands.size();
    auto answer = co_await exec_in_workspace(exec, commands[i], last ? timing.run_limit_secs : timing.piece_limit_secs);
    if (!answer) {
      base::log("[linux-skills] apply failed: {}", answer.error());
      co_return;
    }
    if (last) {
      auto summary = last_line_starting(*answer, "linux skills:");
      base::log("[linux-skills] {}", summary ? *summary : std::string(base::trim(*answer)));
    }
  }
}

}  // namespace

std::span<const SkillDoc> builtin_skills() { return builtin_skill_table(); }

std::string_view package_layer_script() { return linux_skills_package_layer_script(); }

std::string apply_script() {
  // The program is scripts/linux_skills_apply.sh; the set follows as its data, in a quoted
  // here-document of base64 words (the names are the built-in set's own, made of [a-z-]).
  std::string script(linux_skills_apply_script());
  script += "apply_skills <<'TD_SKILLS'\n" + base::base64_encode(linux_skills_removal_script()) + "\n";
  for (const auto& doc : builtin_skills()) script += fmt::format("{} {}\n", doc.name, base::base64_encode(doc.text));
  script += "TD_SKILLS\n";
  return script;
}

std::vector<std::string> delivery_commands(std::string_view script) {
  const std::string encoded = base::base64_encode(script);
  std::vector<std::string> commands;
  commands.push_back(fmt::format("mkdir -p -m 0700 {0} && chmod 0700 {0} && : > {1}", kTransferDir, kTransferFile));
  for (std::size_t at = 0; at < encoded.size(); at += kPieceChars) {
    commands.push_back(fmt::format("printf %s '{}' >> {}", std::string_view(encoded).substr(at, kPieceChars),
                                   kTransferFile));
  }
  commands.push_back(fmt::format("base64 -d {0} | bash 2>&1 | tail -3; rm -f {0}", kTransferFile));
  return commands;
}

boost::asio::awaitable<void> run_keeper(KeeperTiming timing, workspace::MachineExec machine, base::Clock& clock) {
  const Machine exec = std::make_shared<const workspace::MachineExec>(std::move(machine));
  if (!co_await wait_until_ready(timing, exec, clock)) {
    base::log("[linux-skills] workspace not ready after 30 min, will try at the next launch");
    co_return;
  }
  for (int pass = 1;; ++pass) {
    auto layer = co_await exec_in_workspace(exec, std::string(package_layer_script()), timing.layer_limit_secs);
    auto package_line = last_line_starting(layer ? std::string_view(*layer) : std::string_view(), "LINUX_LAYER=package");
    if (package_line) {
      base::log("[linux-skills] {}", *package_line);
    } else {
      co_await deliver_builtin_set(timing, exec);
    }
    if (timing.passes > 0 && pass >= timing.passes) co_return;
    co_await clock.sleep_for(timing.pass_spacing);
  }
}

void spawn_keeper(base::Clock& clock, KeeperTiming timing) {
  base::spawn_task("linux-skills", run_keeper(timing, {}, clock));
}

}  // namespace skills
}  // namespace td::setup
