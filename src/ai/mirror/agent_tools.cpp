#include "ai/mirror/agent_tools.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "ai/mirror/scripts.h"
#include "core/ai/scripts/hook_installer.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/ai/thread_settings.h"
#include "base/async_mutex.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "net/url_parts.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/management_command.h"

namespace td::ai {

namespace {

using nlohmann::json;

// The editor's own command with an empty environment but these three, so that an extension
// install does not take on the editor's environment.
constexpr std::string_view kCleanCodeServer =
    R"(env -i HOME="$HOME" USER="$USER" PATH=/usr/local/bin:/usr/bin:/bin /usr/bin/code-server)";

constexpr std::string_view kClaudeVerify = "export PATH=~/.local/bin:$PATH; command -v claude && claude --version";

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string setting_text(const json& settings, const char* name, std::string_view fallback) {
  if (settings.is_object()) {
    const auto it = settings.find(name);
    if (it != settings.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Names and nonces must not be guessable; without randomness no job starts.
std::optional<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// ---- jobs ----

}  // namespace

struct AgentToolsMemory {
  struct Job {
    std::string target;
    std::vector<std::string> lines;
    bool done = false;
    nlohmann::json ok;  // null while running
  };
  struct Jobs {
    std::mutex mutex;
    std::map<std::string, Job> jobs;
    std::deque<std::string> order;  // creation order, for pruning finished jobs
    std::atomic<std::uint64_t> seq{1};
  };
  struct ToolsCache {
    std::mutex mutex;
    std::optional<std::pair<nlohmann::json, std::chrono::steady_clock::time_point>> entry;
  };
  // One queue per target: two package installs of one tool never run side by side.
  struct Queues {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<base::AsyncMutex>> by_target;
  };
  Jobs jobs;
  ToolsCache cache;
  Queues queues;
};

namespace {

using Job = AgentToolsMemory::Job;
using Jobs = AgentToolsMemory::Jobs;
using ToolsCache = AgentToolsMemory::ToolsCache;

// Drops the oldest finished jobs beyond the kept number, so the table that grows with every
// install has a bound. Under the jobs lock.
void prune_finished(Jobs& j) {
  std::size_t finished = 0;
  for (const auto& id : j.order) finished += j.jobs.at(id).done ? 1 : 0;
  for (auto it = j.order.begin(); it != j.order.end() && finished > kFinishedInstallJobsKept;) {
    if (j.jobs.at(*it).done) {
      j.jobs.erase(*it);
      it = j.order.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
}

// The target's queue, made on its first job. A queue is never dropped: a waiting job holds it.
base::AsyncMutex& target_queue(AgentToolsMemory::Queues& queues, const std::string& target) {
  std::lock_guard lock(queues.mutex);
  auto& slot = queues.by_target[target];
  if (!slot) slot = std::make_unique<base::AsyncMutex>();
  return *slot;
}

void cache_clear(ToolsCache& cache) {
  std::lock_guard lock(cache.mutex);
  cache.entry.reset();
}

void job_update(Jobs& j, const std::string& job, const InstallJobChange& change) {
  std::lock_guard lock(j.mutex);
  const auto it = j.jobs.find(job);
  if (it == j.jobs.end()) return;
  Job& entry = it->second;
  if (const auto* failed = std::get_if<JobStartFailed>(&change)) {
    entry.lines.push_back(fmt::format("failed to start: {}", failed->error));
    entry.done = true;
    entry.ok = false;
  } else if (const auto* fresh = std::get_if<JobNewLines>(&change)) {
    entry.lines.insert(entry.lines.end(), fresh->lines.begin(), fresh->lines.end());
  } else if (const auto* final = std::get_if<JobFinal>(&change)) {
    entry.lines.push_back(final->exit_code ? fmt::format("--- exit code: {}", *final->exit_code)
                                           : std::string("--- exit code: timeout"));
    for (const auto& line : base::split_lines(final->verify)) entry.lines.push_back(fmt::format("verify: {}", line));
    entry.done = true;
    entry.ok = final->ok;
  }
  if (entry.done) prune_finished(j);
}

class ChildStarter : public JobStarter {
 public:
  struct State {
    std::mutex mutex;
    std::optional<std::string> ended;
    std::shared_ptr<base::Child> child;
  };
  explicit ChildStarter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ChildStarter() override { end(); }
  std::optional<std::string> ended() override {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
  }
  void end() override { state_->child->cancel(); }

 private:
  std::shared_ptr<State> state_;
};

std::string error_tail(const std::expected<base::ChildResult, std::string>& result) {
  if (!result) return result.error();
  std::string_view err = base::trim(result->err);
  if (err.size() > 400) err = err.substr(err.size() - 400);
  if (!err.empty()) return std::string(err);
  if (result->exit_code) return fmt::format("exit status {}", *result->exit_code);
  return fmt::format("ended by signal {}", result->term_signal);
}

std::expected<std::shared_ptr<JobStarter>, std::string> start_in_workspace(const workspace::ManagementRunner& runner,
                                                                          const std::string& shell_text) {
  base::ChildLaunch launch = runner.command();
  for (const char* arg : {"-d", "Velk-Workspace", "-u", "velk", "--exec", "bash", "-lc"}) launch.argv.emplace_back(arg);
  launch.argv.push_back(shell_text);
  return start_job_process(std::move(launch));
}

std::optional<std::int64_t> read_exit_code(std::string_view rest) {
  rest = base::trim(rest);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return value;
}

bool has_line(std::string_view text, std::string_view word) {
  for (const auto& line : base::split_lines(text)) {
    if (base::trim(line) == word) return true;
  }
  return false;
}

using WorkUserExec = std::function<workspace::ExecResult(const std::string& command)>;

// The exec is a copy: the awaitable may be awaited after the caller's expression ends.
boost::asio::awaitable<workspace::ExecResult> exec_blocking(WorkUserExec exec, std::string name, std::string command) {
  auto run = [exec = std::move(exec), command] { return exec(command); };
  co_return co_await base::post_blocking(std::move(name), std::move(run));
}

// A job outlives the call that started it, so it carries its waits, clock, runner (which the
// program never frees) and exec rather than its owner.
boost::asio::awaitable<void> run_job(InstallJobStart start, AgentTools::Options options, base::Clock& clock,
                                     const workspace::ManagementRunner& runner, WorkUserExec exec,
                                     std::shared_ptr<AgentToolsMemory> memory) {
  const AgentTools::Options* timing = &options;
  base::AsyncMutex& queue = target_queue(memory->queues, start.target);
  std::optional<base::AsyncMutex::Guard> turn = queue.try_lock();
  if (!turn) {
    job_update(memory->jobs, start.job, JobNewLines{{fmt::format("(waiting: another {} job runs)", start.target)}});
    turn = co_await queue.lock();
  }

  const auto name_bytes = random_hex(12);
  const auto nonce_bytes = random_hex(12);
  if (!name_bytes || !nonce_bytes) {
    job_update(memory->jobs, start.job, JobStartFailed{"no random bytes for the job's log name"});
    co_return;
  }
  const std::string name = *name_bytes;
  const std::string nonce = *nonce_bytes;
  const std::string dir = "~/.velk/ai-threads/install/";
  // The job script (scripts/install_job.sh) goes in on standard input; its arguments are words
  // that no shell reads as code: the name and nonce in hexadecimal, the quoted first log line, the
  // command base64-encoded.
  const std::string shell_text =
      bash_pipe_command(install_job_script_source()) +
      fmt::format(" -s -- {} {} {} {}", name, nonce, base::shell_quote("$ install " + start.label),
                  base::base64_encode(start.command));

  auto started = start_in_workspace(runner, shell_text);
  if (!started) {
    cache_clear(memory->cache);
    job_update(memory->jobs, start.job, JobStartFailed{started.error()});
    co_return;
  }
  std::shared_ptr<JobStarter> starter = *started;

  const std::string exit_prefix = fmt::format("EXITCODE:{}:", nonce);
  std::size_t copied = 0;
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> starter_gone;
  int polls_since_gone = 0;
  int polls = 0;
  while (!exit_code && polls < timing->poll_limit) {
    ++polls;
    co_await clock.sleep_for(timing->poll_interval);
    if (!starter_gone) starter_gone = starter->ended();
    const std::string cat = fmt::format("cat {}{}.log 2>/dev/null", dir, name);
    std::optional<workspace::ExecResult> read;
    if (starter_gone) {
      // Without a workspace a read can wait long on the helper's retries: these last reads get two
      // poll intervals each, so a job that never ran ends within seconds.
      auto last_read = exec_blocking(exec, "install-log", cat);
      read = co_await base::within(clock, timing->poll_interval * 2, std::move(last_read));
    } else {
      read = co_await exec_blocking(exec, "install-log", cat);
    }
    if (read && *read) {
      const std::string& output = **read;
      // Only whole lines: a line still being written is taken on a later poll.
      std::string_view text = output;
      const auto end = text.rfind('\n');
      text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
      std::vector<std::string> lines;
      for (auto line : base::split_lines(text)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
      }
      if (lines.size() > copied) {
        std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(copied), lines.end());
        copied = lines.size();
        for (auto& line : fresh) {
          if (line.starts_with(exit_prefix)) {
            exit_code = read_exit_code(std::string_view(line).substr(exit_prefix.size()));
            line = "EXITCODE:" + std::string(base::trim(std::string_view(line).substr(exit_prefix.size())));
          }
        }
        job_update(memory->jobs, start.job, JobNewLines{std::move(fresh)});
      }
    }
    if (exit_code) break;
    // The carrier ended and two polls later still no exit line: the job never ran or was cut off.
    if (starter_gone && ++polls_since_gone >= 2) {
      cache_clear(memory->cache);
      job_update(memory->jobs, start.job, JobStartFailed{*starter_gone});
      (void)co_await exec_blocking(exec, "install-cleanup", fmt::format("rm -f {}{}.*", dir, name));
      co_return;
    }
  }

  if (!exit_code) {
    // Timed out: end the command in the workspace (its whole session), then the carrier.
    const std::string pid_file = fmt::format("{}{}.pid", dir, name);
    const long grace = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(timing->kill_grace).count());
    const std::string end = fmt::format(
        "p=$(cat {0} 2>/dev/null) && [ -n \"$p\" ] && {{ kill -TERM -- -\"$p\" 2>/dev/null; "
        "sleep {1}; kill -KILL -- -\"$p\" 2>/dev/null; }}; true",
        pid_file, grace);
    (void)co_await exec_blocking(exec, "install-end", end);
    starter->end();
  }

  auto verified = co_await exec_blocking(exec, "install-verify", start.verify);
  const std::string verify = verified ? *verified : fmt::format("verify failed: {}", verified.error());
  bool ok = exit_code && *exit_code == 0 && verified.has_value() && !base::trim(verify).empty();
  // An uninstall is done only when both the tool and the extension are gone.
  if (start.uninstall) ok = ok && has_line(verify, "CLI-GONE") && has_line(verify, "EXT-GONE");
  // The report is emptied before the job shows done, so a caller that sees done probes afresh.
  cache_clear(memory->cache);
  job_update(memory->jobs, start.job, JobFinal{exit_code, verify, ok});
  (void)co_await exec_blocking(exec, "install-cleanup", fmt::format("rm -f {}{}.*", dir, name));
}

}  // namespace

std::string pinned_install_command(std::string_view url, std::string_view sha256, const PinnedInstaller& how) {
  const std::string pin = base::to_lower(base::trim(sha256));
  const auto parts = net::parse_url(url);
  const bool loopback = how.loopback_http && parts && parts->scheme == "http" && parts->host == "127.0.0.1";
  if (!parts || (parts->scheme != "https" && !loopback)) {
    return fmt::format("echo 'the {} installer address is not an https URL: nothing was run'; exit 1", how.name);
  }
  if (!is_sha256_hex(pin)) return fmt::format("echo {}; exit 1", base::shell_quote(how.digest_refusal));
  // scripts/pinned_install.sh with its arguments set first, each one quoted word.
  return fmt::format("set -- {} {} {} {} {}\n{}", base::shell_quote(url), pin, base::shell_quote(how.mismatch),
                     loopback ? "=http" : "=https", how.args, pinned_install_script_source());
}

std::string claude_install_command(std::string_view url, std::string_view sha256) {
  return pinned_install_command(
      url, sha256,
      {.name = "Claude",
       .mismatch = "installer checksum mismatch",
       .digest_refusal = "the Claude installer checksum setting is not a SHA-256 digest: nothing was run"});
}

std::optional<ToolCommands> ai_threads_install_command(std::string_view target) {
  if (target == "claude") {
    const json settings = ai_threads_settings();
    return ToolCommands{claude_install_command(setting_text(settings, "claude_installer_url", kClaudeInstallerUrl),
                                               setting_text(settings, "claude_installer_sha256", kClaudeInstallerSha256)),
                        std::string(kClaudeVerify)};
  }
  if (target == "codex") {
    return ToolCommands{
        fmt::format("cd ~ && npm config set prefix \"$HOME/.local\" --location=user; mkdir -p ~/.local && npm install "
                    "-g --prefix ~/.local @openai/codex && {} --install-extension openai.chatgpt",
                    kCleanCodeServer),
        fmt::format("export PATH=~/.local/bin:$PATH; command -v codex && codex --version && {} --list-extensions | "
                    "grep -i openai.chatgpt",
                    kCleanCodeServer)};
  }
  if (target == "kimi") {
    return ToolCommands{
        // The editor's command is the script's arguments.
        fmt::format("set -- {}\n{}", kCleanCodeServer, kimi_install_script_source()),
        fmt::format("export PATH=~/.local/bin:$PATH; (command -v kimi || command -v kimi-cli) && (kimi --version "
                    "2>/dev/null || kimi-cli --version) && {} --list-extensions | grep -i moonshot",
                    kCleanCodeServer)};
  }
  if (target == "hook") {
    auto hook = hook_install_command();
    return ToolCommands{std::move(hook.installer), std::move(hook.verify)};
  }
  return std::nullopt;
}

std::optional<ToolCommands> ai_threads_uninstall_command(std::string_view target) {
  if (target == "codex") {
    return ToolCommands{
        "npm uninstall -g --prefix ~/.local @openai/codex; code-server --uninstall-extension openai.chatgpt",
        std::string(codex_uninstall_check_script_source())};
  }
  if (target == "kimi") {
    return ToolCommands{
        "pip uninstall -y --break-system-packages kimi-cli 2>/dev/null; uv tool uninstall kimi-cli 2>/dev/null; pipx "
        "uninstall kimi-cli 2>/dev/null; code-server --uninstall-extension moonshot-ai.kimi-code",
        std::string(kimi_uninstall_check_script_source())};
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<JobStarter>, std::string> start_job_process(base::ChildLaunch launch) {
  launch.stdout_mode = base::OutputMode::discard;
  launch.stderr_mode = base::OutputMode::capture;
  launch.stdin_data.reset();
  auto child = base::Child::spawn(launch);
  if (!child) return std::unexpected(child.error());
  auto state = std::make_shared<ChildStarter::State>();
  state->child = std::make_shared<base::Child>(std::move(*child));
  base::spawn_blocking("install-carrier", [state] {
    auto result = state->child->wait();
    const std::string tail = error_tail(result);
    std::lock_guard lock(state->mutex);
    state->ended = tail;
  });
  return std::make_shared<ChildStarter>(state);
}

AgentTools::AgentTools(Boundaries boundaries) : AgentTools(boundaries, Options{}) {}

AgentTools::AgentTools(Boundaries boundaries, Options options)
    : clock_(boundaries.clock),
      runner_(boundaries.runner),
      exec_(std::move(boundaries.exec)),
      editor_route_(std::move(boundaries.editor_route)),
      options_(options),
      memory_(std::make_shared<AgentToolsMemory>()) {}

void AgentTools::install_job_update(const std::string& job, const InstallJobChange& change) {
  job_update(memory_->jobs, job, change);
}

std::string AgentTools::install_job_create(bool uninstall, const std::string& target) {
  Jobs& j = memory_->jobs;
  const std::string id = fmt::format("{}{}", uninstall ? "uninst" : "inst", j.seq.fetch_add(1));
  std::lock_guard lock(j.mutex);
  j.jobs[id] = Job{target, {}, false, json()};
  j.order.push_back(id);
  return id;
}

std::optional<InstallJobPage> AgentTools::install_job_page(const std::string& job, std::uint64_t from) const {
  Jobs& j = memory_->jobs;
  std::lock_guard lock(j.mutex);
  const auto it = j.jobs.find(job);
  if (it == j.jobs.end()) return std::nullopt;
  const Job& entry = it->second;
  InstallJobPage page;
  if (from < entry.lines.size()) {
    page.lines.assign(entry.lines.begin() + static_cast<std::ptrdiff_t>(from), entry.lines.end());
  }
  page.next = entry.lines.size();
  page.done = entry.done;
  page.ok = entry.ok;
  page.target = entry.target;
  return page;
}

void AgentTools::install_spawn(InstallJobStart start) {
  std::string name = "install-job " + start.job;
  base::spawn_task(std::move(name), run_job(std::move(start), options_, clock_, runner_, exec_, memory_));
}

boost::asio::awaitable<std::expected<json, Refusal>> AgentTools::tools_probe() {
  const Options* timing = &options_;
  const std::string command = python_heredoc_command(tools_probe_script_source());
  auto run = [exec = exec_, command] { return exec(command); };
  auto probe = base::post_blocking("tools-probe", std::move(run));
  auto answer = co_await base::within(clock_, timing->probe_limit, std::move(probe));
  if (!answer) co_return std::unexpected(Refusal{RefusalCode::tools_probe_timed_out, "probe timed out"});
  if (!*answer) co_return std::unexpected(Refusal{RefusalCode::tools_probe_failed, answer->error()});
  json report = json::parse(last_output_line(**answer), nullptr, false);
  if (report.is_discarded()) {
    co_return std::unexpected(Refusal{RefusalCode::tools_probe_unreadable, "probe output unparseable"});
  }
  co_return report;
}

std::optional<json> AgentTools::tools_cached() const {
  const Options* timing = &options_;
  ToolsCache& cache = memory_->cache;
  std::lock_guard lock(cache.mutex);
  if (!cache.entry) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - cache.entry->second);
  if (age >= timing->tools_cache_age) return std::nullopt;
  json report = cache.entry->first;
  if (report.is_object()) report["cache_age_ms"] = age.count();
  return report;
}

void AgentTools::tools_cache_store(const json& report) {
  ToolsCache& cache = memory_->cache;
  std::lock_guard lock(cache.mutex);
  cache.entry.emplace(report, clock_.now());
}

}  // namespace td::ai
