#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/auth_proxy.h"
#include "cloud/sign_in_intents.h"
#include "control/url_opener.h"
#include "core/ai/claude_auth_live.h"
#include "core/telemetry/telemetry.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"
#include "setup/setup.h"
#include "shell/app_shell.h"
#include "shell/invoke.h"

namespace td::app {

// Where a command's handler runs: to completion on the main thread before the table returns, or
// as a task on the blocking pool that answers later.
enum class Runs { main, task };

enum class ArgType {
  text,
  number,
  boolean,
  u16,
  u32,
  i32,
  any,
  rects,            // [[x, y, width, height], ...], each a 32-bit integer
  runtime_state,    // native: the workspace runtime placed in shared application state
  updater_state,    // native: the updater status placed in shared application state
};

struct ArgDef {
  std::string_view key;
  ArgType type = ArgType::text;
  bool optional = false;
};

// The shape of a command's answer, which its "not available in this build" answer keeps.
enum class Answer { null, boolean, object, text, text_or_null, object_or_null, list };

// Who answers a command: the application itself, or the subsystem that owns it (through that
// subsystem's answer_command).
enum class Owner { app, setup, windows, cloud, updater, desktop, control };

struct CommandDef {
  std::string_view name;
  Runs runs = Runs::main;
  std::vector<ArgDef> args;
  Answer answer = Answer::null;
  bool may_reject = false;
  Owner owner = Owner::app;
};

// The 115 commands the pages call.
const std::vector<CommandDef>& command_defs();
const CommandDef* find_command(std::string_view name);

// The arguments of one call after reading: every declared page argument is present, optional
// ones as null when absent.
class CommandArgs {
 public:
  explicit CommandArgs(nlohmann::json values) : values_(std::move(values)) {}
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;  // u16, u32 and i32 arguments
  std::vector<std::array<std::int32_t, 4>> rects(std::string_view key) const;
  const nlohmann::json& any(std::string_view key) const;  // null when absent
  const nlohmann::json& values() const { return values_; }

 private:
  nlohmann::json values_;
};

// Reads a call's arguments in the declared order; the first failing one gives the rejection text.
std::expected<CommandArgs, std::string> read_command_args(const CommandDef& def, const nlohmann::json& payload);

// Values that other subsystems place in shared application state during set-up; commands that
// take them are refused until then.
enum class SharedState { workspace_runtime, updater_status };
void place_shared_state(SharedState which, bool placed = true);
bool shared_state_placed(SharedState which);

// Answers keep the member order their owner gave them (records with a fixed member order).
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using CommandHandler = std::function<CommandResult(const CommandArgs&, const shell::AppHandle&)>;
using CommandHandlers = std::map<std::string_view, CommandHandler, std::less<>>;

// The invoke command table. Each command is answered by its owner; while the owning subsystem is
// not in this build, its answer "not available in this build" takes the command's own shape: a
// rejection for a command that may reject, otherwise its empty answer (logged once).
class CommandTable {
 public:
  // The owners the table reaches, the program's own unless a caller hands others; the opener of
  // open_in_browser_profile is always handed (the program's is made once in entry/).
  struct Boundaries {
    setup::Commands setup{};
    // What get_container_stats reads of the machine's registration and listing.
    workspace::MachineListing listing{};
    control::UrlOpener opener;
    // What the statistics' health watch restarts code-server on and set-up's commands the caller
    // left to the program wait on; it lives for the process.
    const workspace::ServiceWaits& waits;
    // What the cloud's commands and set-up's commands the caller left to the program report their
    // usage events on; it lives for the process.
    telemetry::Sender& telemetry;
    // The management plane the statistics' health watch reads and nudges; it lives for the process.
    workspace::ManagementRunner& runner;
    // The cloud sign-in whose intents the cloud's commands start and poll, and the live Claude
    // sign-in its commands show, raise and dismiss; both live for the process.
    cloud::SignInState& sign_in;
    ai::ClaudeAuthLive& claude_auth;
    // The throttle of the auth proxy's offline log line; it lives for the process.
    cloud::OfflineLog& offline_log;
  };
  // What the table's answers hold on to, for as long as the last task of the table runs.
  struct Owned;
  explicit CommandTable(Boundaries boundaries);

  // Takes one admitted call and answers it exactly once (unknown names: "Command {} not found").
  void handle(shell::InvokeCall call, shell::InvokeResponder reply, const shell::AppHandle& app) const;

  // The shell's invoke handler for this table.
  shell::InvokeHandler invoke_handler(shell::AppHandle app) const;

 private:
  std::shared_ptr<const Owned> owned_;
};

}  // namespace td::app
