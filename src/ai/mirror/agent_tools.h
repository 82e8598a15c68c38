#pragma once

// The agents' tools in the workspace: install and uninstall jobs (a background task runs the
// target's command as the work user, its output going to a private log that the job copies line by
// line, then verifies the result) and the tools report (one Python program that looks at each
// agent's command-line tool, editor extensions and state folders), kept two minutes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/clock.h"
#include "core/workspace/exec/editor_exec.h"
#include "base/slot.h"
#include "core/ai/refusal.h"

namespace td::workspace {
class ManagementRunner;
}  // namespace td::workspace

namespace td::ai {

// A target's command and the command that checks what it left.
struct ToolCommands {
  std::string command;
  std::string verify;
};

// claude, codex, kimi and hook (exact, case-sensitive); nothing for any other target.
std::optional<ToolCommands> ai_threads_install_command(std::string_view target);
// codex and kimi; nothing for any other target.
std::optional<ToolCommands> ai_threads_uninstall_command(std::string_view target);

// Where the Claude installer comes from and the SHA-256 it must have before it runs. The settings
// "claude_installer_url" and "claude_installer_sha256" replace them.
inline constexpr std::string_view kClaudeInstallerUrl = "https://claude.ai/install.sh";
inline constexpr std::string_view kClaudeInstallerSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

// An agent installer's checked run: download into a private temporary folder, compare its digest,
// and only then run it. How the lines read, and what else it may take, differ per agent.
struct PinnedInstaller {
  std::string_view name{};          // "the <name> installer address is not an https URL"
  std::string_view mismatch{};      // the words that start the line of a digest that differs
  std::string_view digest_refusal{};  // the line when the digest is not a SHA-256 digest (or unset)
  // An http://127.0.0.1:<port>/ address is also taken (a local file server in tests).
  bool loopback_http = false;
  // The installer's own arguments: shell words of ours, never outside input.
  std::string_view args{};
};
std::string pinned_install_command(std::string_view url, std::string_view sha256, const PinnedInstaller& how);
// The Claude target's command for that address and digest.
std::string claude_install_command(std::string_view url, std::string_view sha256);

// A started job process on this side. The job itself runs in the workspace; this process only
// carries it there.
class JobStarter {
 public:
  virtual ~JobStarter() = default;
  // Once the process has ended: the tail of what it wrote to standard error (or its exit status).
  virtual std::optional<std::string> ended() = 0;
  // Ends its process group.
  virtual void end() = 0;
};
// Starts the launch, capturing standard error for ended().
std::expected<std::shared_ptr<JobStarter>, std::string> start_job_process(base::ChildLaunch launch);


// ---- install jobs ----

// The three changes a job goes through.
struct JobStartFailed {
  std::string error;
};
struct JobNewLines {
  std::vector<std::string> lines;
};
struct JobFinal {
  std::optional<std::int64_t> exit_code;  // none: timed out
  std::string verify;
  bool ok = false;
};
using InstallJobChange = std::variant<JobStartFailed, JobNewLines, JobFinal>;

struct InstallJobPage {
  std::vector<std::string> lines;  // from the asked line on
  std::size_t next = 0;            // every line so far
  bool done = false;
  nlohmann::json ok;  // null while running
  std::string target;
};

// Finished install jobs kept; the oldest finished go first, running ones always stay.
inline constexpr std::size_t kFinishedInstallJobsKept = 50;

struct InstallJobStart {
  std::string job;
  std::string label;   // the target, or "uninstall <target>"
  std::string target;  // jobs of one target run one after another
  std::string command;
  std::string verify;
  bool uninstall = false;
};
struct AgentToolsMemory;  // the jobs' table, the targets' queues and the kept report (agent_tools.cpp)

// The install jobs (their table, numbering and queues are this object's), the tools probe with its kept
// report, and the hook keeper, with their waits and the clock they wait on. The program makes
// one; a test makes its own with short waits.
class AgentTools {
 public:
  struct Options {
    std::chrono::milliseconds poll_interval{1500};
    int poll_limit = 400;
    std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
    std::chrono::milliseconds probe_limit{std::chrono::seconds(60)};
    std::chrono::milliseconds tools_cache_age{std::chrono::seconds(120)};
    std::chrono::milliseconds seed_step{std::chrono::seconds(5)};
    int seed_attempts = 360;
    std::chrono::milliseconds hook_step{std::chrono::seconds(15)};
    int hook_attempts = 120;
    std::chrono::milliseconds rc_step{std::chrono::seconds(20)};
  };
  struct Boundaries {
    base::Clock& clock;
    // The root helper a job's process starts through.
    const workspace::ManagementRunner& runner;
    // A job's other workspace commands and the tools probe, as the work user, and the editor's exec
    // route the hook keeper seeds and merges through: entry hands the program's, bound to its
    // extension settings.
    std::function<workspace::ExecResult(const std::string& command)> exec = workspace::wsl_exec_velk;
    workspace::EditorRoute editor_route{};
  };
  explicit AgentTools(Boundaries boundaries);
  AgentTools(Boundaries boundaries, Options options);
  AgentTools(const AgentTools&) = delete;
  AgentTools& operator=(const AgentTools&) = delete;

  const Options& options() const { return options_; }
  base::Clock& clock() const { return clock_; }

  // ---- install jobs ----
  // A new running job for the target: "inst<n>" or "uninst<n>" from one counter.
  std::string install_job_create(bool uninstall, const std::string& target);
  // Applies the change under the jobs lock; an unknown job is ignored.
  void install_job_update(const std::string& job, const InstallJobChange& change);
  std::optional<InstallJobPage> install_job_page(const std::string& job, std::uint64_t from) const;

  // ---- tools report ----
  // Keeps the report for the cache age (tools_cached); each install job empties it as it ends.
  void tools_cache_store(const nlohmann::json& report);

  // Starts the job's task and returns at once.
  void install_spawn(InstallJobStart start);
  // The tools report, or why the probe gave none.
  boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> tools_probe();
  // The cached report with its age, when one younger than the cache age is kept.
  std::optional<nlohmann::json> tools_cached() const;
  // Starts the hook keeper's tasks (hook_ensure.h); returns at once. Called once, after the
  // control API started.
  void spawn_hook_ensure();

 private:
  base::Clock& clock_;
  const workspace::ManagementRunner& runner_;
  std::function<workspace::ExecResult(const std::string& command)> exec_;
  workspace::EditorRoute editor_route_;
  Options options_;
  // Shared with the job tasks, which outlive the call that started them.
  std::shared_ptr<AgentToolsMemory> memory_;
};

}  // namespace td::ai
