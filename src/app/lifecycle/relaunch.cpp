#include "app/lifecycle/relaunch.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/child_process.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/process_stores.h"
#include "base/utf8.h"
#include "shell/app_config.h"

namespace td::app {

namespace {

// systemd-run without --wait exits once the unit has started; a user manager that does not
// answer must not hold up the restart for ever.
constexpr std::chrono::seconds kSystemdRunLimit{30};
// `setsid -f` forks and exits at once; its exit is awaited only so that it is reaped.
constexpr std::chrono::seconds kSetsidReapLimit{5};

std::string read_running_executable() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::optional<std::string> usable(const RelaunchHost& host, std::string_view name) {
  if (!host.env) return std::nullopt;
  auto value = host.env(name);
  if (!value || value->empty() || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::vector<std::string> waiting_shell(std::string_view script, pid_t pid, std::string_view executable) {
  return {"/bin/sh", "-c", std::string(script), "sh", std::to_string(pid), std::string(executable)};
}

}  // namespace

RelaunchHost current_relaunch_host() {
  RelaunchHost host;
  host.env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  host.running_executable = read_running_executable();
  host.app_id = std::string(shell::app_config().identifier);
  host.pid = ::getpid();
  return host;
}

std::string relaunch_executable(const RelaunchHost& host) {
  if (auto appimage = usable(host, "APPIMAGE")) return *appimage;
  std::error_code ec;
  if (!host.installed_program.empty() && std::filesystem::symlink_status(host.installed_program, ec).type() !=
                                             std::filesystem::file_type::not_found &&
      !ec) {
    return host.installed_program;
  }
  std::string path = base::utf8_lossy(host.running_executable);
  constexpr std::string_view kDeleted = " (deleted)";
  while (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<std::string> relaunch_unit_names(std::string_view app_id, pid_t pid, std::string_view fallback_unit) {
  std::string escaped;
  for (char c : app_id) {
    if (c == '-') {
      escaped += "\\x2d";
    } else {
      escaped += c;
    }
  }
  return {"app-tessaren-" + escaped + "@" + std::to_string(pid) + ".service",
          std::string(fallback_unit) + std::to_string(pid)};
}

std::vector<std::pair<std::string, std::string>> relaunch_session_environment(const RelaunchHost& host) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view name : kRelaunchSessionVariables) {
    if (auto value = usable(host, name)) out.emplace_back(std::string(name), *value);
  }
  return out;
}

std::vector<std::string> relaunch_systemd_run_arguments(
    std::string_view unit, const std::vector<std::pair<std::string, std::string>>& environment,
    pid_t pid, std::string_view executable, std::string_view script) {
  std::vector<std::string> args{"--user", "--collect", "--quiet", "-p", "OOMPolicy=continue", "--unit",
                                std::string(unit)};
  for (const auto& [name, value] : environment) {
    args.emplace_back("-E");
    args.push_back(name + "=" + value);
  }
  for (auto& part : waiting_shell(script, pid, executable)) args.push_back(std::move(part));
  return args;
}

bool linux_relaunch_detached(const RelaunchHost& host) {
  const std::string executable = relaunch_executable(host);
  if (executable.empty()) return false;
  std::error_code ec;
  if (std::filesystem::exists(host.systemd_run, ec)) {
    const auto environment = relaunch_session_environment(host);
    for (const auto& unit : relaunch_unit_names(host.app_id, host.pid, host.fallback_unit)) {
      base::ChildLaunch launch;
      launch.argv.push_back(host.systemd_run);
      for (auto& arg : relaunch_systemd_run_arguments(unit, environment, host.pid, executable, host.script)) {
        launch.argv.push_back(std::move(arg));
      }
      launch.stdout_mode = base::OutputMode::inherit;
      launch.stderr_mode = base::OutputMode::inherit;
      auto result = base::run(launch, kSystemdRunLimit);
      if (result && result->success()) {
        base::log("{}{}", host.unit_log, unit);
        return true;
      }
    }
  }
  base::ChildLaunch launch;
  launch.argv = {host.setsid, "-f"};
  // The shell and the instance it starts outlive this process; its listening sockets must go
  // with it, or the new instance finds its own ports taken.
  launch.close_other_descriptors = true;
  for (auto& part : waiting_shell(host.script, host.pid, executable)) launch.argv.push_back(std::move(part));
  launch.stdout_mode = base::OutputMode::inherit;
  launch.stderr_mode = base::OutputMode::inherit;
  auto child = base::Child::spawn(launch);
  if (!child) return false;
  // The forked shell left this group for a session of its own; only setsid itself remains.
  if (!child->wait_exit(kSetsidReapLimit)) child->release();
  base::log("[exit] relaunching through a detached shell once this process exits");
  return true;
}

bool linux_relaunch_detached() { return linux_relaunch_detached(current_relaunch_host()); }

void Relaunch::start(shell::AppHandle app, std::string log_line, std::chrono::milliseconds delay) {
  base::spawn_task("relaunch", [this, app = std::move(app), log_line = std::move(log_line),
                                delay]() -> boost::asio::awaitable<void> {
    co_await clock_.sleep_for(delay);
    base::log("{}", log_line);
    base::mark_relaunching();
    auto relaunch = base::post_blocking("relaunch", [this, app] {
      if (relaunch_()) {
        app->exit(0);
      } else {
        app->restart();
      }
    });
    co_await std::move(relaunch);
  });
}

}  // namespace td::app
