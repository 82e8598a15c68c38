#include "ai/claude/claude_credentials.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_signin.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/management_command.h"

namespace td::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kWriteLimit{60};

// The root helper, not the editor's exec route: the route takes the command in a request body
// but has no standard input to carry the credentials on.
boost::asio::awaitable<workspace::ExecResult> exec_with_input(workspace::ManagementRunner& runner, std::string command,
                                                              std::string input) {
  workspace::Args args{"-d", std::string(workspace::kMachineName), "-u", "velk", "--", "bash", "-lc", command};
  co_return co_await runner.run_with_stdin_async(std::move(args), std::move(input), kWriteLimit);
}

json reload_step(const std::expected<json, Refusal>& opened) {
  const bool ok = opened.has_value();
  std::string via = "-";
  if (opened && opened->is_object() && opened->contains("opened_via") && (*opened)["opened_via"].is_string()) {
    via = (*opened)["opened_via"].get<std::string>();
  }
  return json{{"step", "reload Claude panel (idempotent) → logged-out screen"},
              {"ok", ok},
              {"detail", "opened_via=" + via},
              {"via", "claude_ensure_open()"}};
}

}  // namespace

std::string credentials_write_command(bool report_size) {
  // A reader of the file sees the old credentials or the new ones, never half of them, and the
  // new file is owner-only from its first byte.
  std::string command =
      "umask 077 && mkdir -p ~/.claude && t=$(mktemp ~/.claude/.credentials.json.XXXXXX) && "
      "{ cat > \"$t\" && chmod 600 \"$t\" && mv -f \"$t\" ~/.claude/.credentials.json || { rm -f \"$t\"; exit 1; }; }";
  if (report_size) command += " && wc -c < ~/.claude/.credentials.json";
  return command;
}

boost::asio::awaitable<workspace::ExecResult> write_workspace_credentials(workspace::ManagementRunner& runner,
                                                                          std::string text, bool report_size) {
  co_return co_await exec_with_input(runner, credentials_write_command(report_size), std::move(text));
}

boost::asio::awaitable<json> claude_wipe_creds(const ClaudePanel& panel, bool wipe_backup) {
  bool ok = true;
  json steps = json::array();

  constexpr std::string_view kRemoveStep = "remove workspace ~/.claude/.credentials.json";
  const workspace::ExecResult removed = co_await panel.run_async()(std::string(kCredentialsWipeCommand));
  if (!removed) {
    ok = false;
    steps.push_back(json{{"step", kRemoveStep}, {"ok", false}, {"detail", removed.error()}});
  } else {
    const bool gone = removed->find("GONE") != std::string::npos;
    if (!gone) ok = false;
    steps.push_back(json{{"step", kRemoveStep},
                         {"ok", gone},
                         {"detail", std::string(base::trim(*removed))},
                         {"via", "workspace machine Velk-Workspace (velk)"}});
  }
  if (wipe_backup) {
    const fs::path backup = base::dirs_path(kReplayCredentialsFile);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(backup, error);
    std::string detail;
    bool step_ok = true;
    // Only a file that is not there is "no backup present"; one that cannot even be looked at is
    // tried and, when it stays, reported as a failed deletion rather than as absent.
    if (status.type() == fs::file_type::not_found) {
      detail = "no backup present";
    } else if (fs::remove(backup, error); !error) {
      detail = "deleted";
    } else {
      detail = "delete FAILED";
      step_ok = false;
      ok = false;
    }
    steps.push_back(json{{"step", "remove host backup replay-claude-credentials.json"},
                         {"ok", step_ok},
                         {"detail", detail},
                         {"via", "host ~/.config/tessaren-desktop"}});
  } else {
    steps.push_back(json{{"step", "host backup kept"},
                         {"ok", true},
                         {"detail",
                          "wipe_backup=false: replay-claude-credentials.json left in place; reinject-claude-creds can "
                          "still restore it"}});
  }

  const auto opened = co_await claude_ensure_open(panel);
  steps.push_back(reload_step(opened));
  co_return json{{"ok", ok}, {"wiped_backup", wipe_backup}, {"steps", std::move(steps)}};
}

std::optional<std::string> read_host_credentials(std::string_view file) {
  auto text = base::read_text_file(base::dirs_path(file));
  if (!text) return std::nullopt;
  return std::move(*text);
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_inject_creds(const ClaudePanel& panel) {
  // The backup file is the one this route was written for; the replay copy is the one the
  // application keeps, so it stands in when the backup is not there.
  fs::path path = base::dirs_path(kCredentialsBackupFile);
  std::optional<std::string> text = read_host_credentials(kCredentialsBackupFile);
  if (!text) {
    path = base::dirs_path(kReplayCredentialsFile);
    text = read_host_credentials(kReplayCredentialsFile);
  }
  if (!text || text->find("accessToken") == std::string::npos) {
    co_return std::unexpected(
        Refusal{RefusalCode::no_saved_credentials, "No saved credentials on host disk", nullptr, {{"path", path.string()}}});
  }

  const workspace::ExecResult written = co_await write_workspace_credentials(panel.runner(), std::move(*text), false);
  const json check = co_await claude_auth_check(panel);
  co_return json{{"ok", written.has_value()},
                 {"action", "injected credentials from host backup"},
                 {"write_result", written ? *written : written.error()},
                 {"auth_check", check}};
}

}  // namespace td::ai
