#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/module_info.h"
#include "base/tasks.h"
#include "base/tunable.h"
#include "cloud/session_check.h"
#include "cloud/sign_in_intents.h"
#include "net/http_client.h"
#include "setup/banners.h"
#include "setup/claude_auth_probe.h"
#include "setup/gates/editor_gates.h"
#include "setup/setup.h"
#include "setup/setup_helpers.h"
#include "setup/steps/proving_steps.h"
#include "workspace/exec/command_forms.h"
#include "workspace/exec/management_command.h"
#include "workspace/runtime/runtime_exec.h"
#include "workspace/services/api_key_files.h"
#include "workspace/services/environment_refresh.h"
#include "workspace/services/velk_services.h"

namespace td::setup {

namespace {

Exec post_to_control(const std::string& path, const std::string& body, std::chrono::milliseconds limit) {
  const base::PortConfig ports = base::PortConfig::load();
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://{}:{}{}", ports.loopback_host(), ports.control, path);
  request.body = body;
  if (!body.empty()) request.headers.set("Content-Type", "application/json");
  request.timeout = limit;
  request.connect_timeout = limit;
  request.follow_redirects = false;
  request.protocols = "http";
  auto answer = net::fetch(request);
  if (!answer) return std::unexpected(answer.error());
  return answer->body;
}

}  // namespace

void ProvingTiming::pause(std::chrono::milliseconds wait) const { base::pause_for(sleep, wait); }

boost::asio::awaitable<void> ProvingTiming::wait(std::chrono::milliseconds wait) const {
  if (sleep) {
    sleep(wait);
    co_return;
  }
  co_await base::sleep_for(wait);
}

std::chrono::steady_clock::time_point ProvingTiming::clock() const {
  return now ? now() : std::chrono::steady_clock::now();
}

base::Slot<ProvingTiming>& proving_timing() {
  static base::Slot<ProvingTiming> slot;
  return slot;
}
TD_LIST_SLOT(setup, proving_timing);

base::Slot<ProvingServices>& proving_services() {
  static base::Slot<ProvingServices> slot(std::make_shared<const ProvingServices>(ProvingServices{
      .session_check = [] { return cloud::velk_session_check(); },
      .refresh_env = [](const base::PortConfig& ports) { return workspace::refresh_distro_env(ports); },
      .wait_code_server = [](WslStepLog& log) { wait_code_server_after_restart(log); },
      .api_key = [](const std::optional<std::string>& token) { return workspace::ensure_api_key_persistence(token); },
      .start_relay = [] { return workspace::start_relay_held(); },
      .dexec = [](const std::string& command) { return workspace::dexec(command); },
      .dexec_root = [](const std::string& command) { return workspace::dexec_root(command); },
      .dexec_long = [](const std::string& command,
                       std::uint64_t limit_secs) { return workspace::dexec_long(command, limit_secs); },
      .velk_with_stdin =
          [](const std::string& command, const std::string& input) {
            return workspace::run_wsl_with_stdin(
                {"-d", std::string(workspace::kMachineName), "-u", "velk", "--", "bash", "-lc", command}, input,
                std::chrono::seconds(60));
          },
      .workspace_host_url = [](std::uint16_t port) { return workspace::workspace_host_url(port); },
      // The desktop's browser census lives with the AI engine, which wires it in.
      .browser_state = [] { return nlohmann::json{{"error", std::string(base::kNotAvailable)}}; },
      .intent_secs_left = [] { return cloud::last_intent_secs_left(); },
      .secs_since_reload = [] { return secs_since_vscode_reload(); },
      .reload_editor = [](const shell::AppHandle& app) { request_editor_reload(app); },
      .note_editor_loaded = [] { return note_editor_loaded_if_mirrored(); },
      .reopen_signin = [](shell::AppHandle app, std::uint32_t attempt,
                          std::uint32_t limit) { return sl_reopen_velk_signin(std::move(app), attempt, limit); },
      .show_waiting_banner =
          [](shell::AppHandle app, std::string title, std::string text) {
            return show_auth_waiting_banner_open(std::move(app), std::move(title), std::move(text));
          },
      .show_claude_prompt = [](shell::AppHandle app,
                               std::string text) { return show_claude_cli_auth_prompt(std::move(app), std::move(text)); },
      .clear_banner = [](shell::AppHandle app) { return clear_drama(std::move(app)); },
      .raise_foreground =
          [](const shell::AppHandle& app) {
            if (!app) return;
            if (const auto target = foreground_target(app)) {
              (void)app->show_window(*target);
              (void)app->focus_window(*target);
            }
          },
      .control_post = post_to_control,
  }));
  return slot;
}

std::expected<void, std::string> write_claude_backup(const std::string& text) {
  namespace fs = std::filesystem;
  const fs::path target = base::dirs_path_pub(kClaudeBackupFile);
  const fs::path fresh = target.string() + ".new";
  // A leftover of an interrupted write would make O_EXCL fail for good.
  std::error_code ignored;
  fs::remove(fresh, ignored);
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", fresh.filename().string(), std::strerror(errno)));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      fs::remove(fresh, ignored);
      return std::unexpected(fmt::format("write {}: {}", fresh.filename().string(), why));
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (synced) fs::rename(fresh, target, ec);
  if (!synced || ec) {
    fs::remove(fresh, ignored);
    return std::unexpected(fmt::format("save {}: {}", target.filename().string(), synced ? ec.message() : "fsync"));
  }
  return {};
}

}  // namespace td::setup
