#pragma once

// The workspace reset in tests: awaited from the test's thread, and a workspace machine that only
// records what it was asked, in order, and answers from the fields below: its work-user commands,
// the stop, the removal, forgetting the registration, deleting the cached image and the home's
// copy.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/tasks.h"
#include "setup/cascade/virgin_reset.h"
#include "support/test_clock.h"
#include "workspace/image/image_migration.h"
#include "workspace/image/workspace_import.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup::testing {

// What the reset reaches of the workspace: its commands, the machine's removal, the home's copy
// and the question whether the machine is registered (the real ones unless a test hands its own).
struct ResetReach {
  workspace::MachineExec exec;
  workspace::MachineRemoval removal = workspace::program_machine_removal(workspace::program_runner());
  workspace::HomeCopy home = workspace::program_home_copy(workspace::program_runner());
  workspace::MachineQueries queries;
};

// The reset as a task of the run time, awaited here, its stages' pauses passing at once on a clock
// of the test's.
inline std::expected<nlohmann::json, std::string> run_reset_wsl(const shell::AppHandle& app, nlohmann::json options,
                                                                ResetReach reach = {}, ResetPauses pauses = {}) {
  td::test::TestClock clock;
  return boost::asio::co_spawn(base::task_executor(),
                               virgin_reset_wsl(app, std::move(options),
                                                {.clock = clock,
                                                 .pauses = pauses,
                                                 .exec = reach.exec,
                                                 .removal = reach.removal,
                                                 .home = reach.home,
                                                 .queries = reach.queries}),
                               boost::asio::use_future)
      .get();
}
inline std::expected<nlohmann::json, std::string> run_reset(const shell::AppHandle& app, nlohmann::json options,
                                                            ResetReach reach = {}) {
  td::test::TestClock clock;
  return boost::asio::co_spawn(base::task_executor(),
                               virgin_reset(app, std::move(options),
                                            {.clock = clock,
                                             .pauses = {},
                                             .exec = reach.exec,
                                             .removal = reach.removal,
                                             .home = reach.home,
                                             .queries = reach.queries}),
                               boost::asio::use_future)
      .get();
}

class ResetMachine {
 public:
  // The workspace's commands the reset reaches: recorded, and the credentials file reads as
  // `credentials`.
  workspace::MachineExec exec() {
    workspace::MachineExec e;
    e.dexec = [this](const std::string& command) {
      note("dexec " + command);
      return credentials;
    };
    return e;
  }
  explicit ResetMachine(std::filesystem::path backup_dir) : backup_dir_(std::move(backup_dir)) {}

  // The machine's removal and the home's copy: recorded; the home's copy goes to the backup
  // folder given above and fails with export_error when that is set.
  workspace::MachineRemoval removal() {
    workspace::MachineRemoval r;
    r.terminate = [this] { note("terminate"); };
    r.unregister = [this] {
      note("unregister");
      return unregister;
    };
    r.forget_registration = [this] { note("forget"); };
    r.delete_cached_image = [this] {
      note("delete-tarball");
      return deletes_image;
    };
    return r;
  }
  workspace::HomeCopy home() {
    workspace::HomeCopy b;
    b.export_home = [this](const std::filesystem::path& archive) -> std::expected<void, std::string> {
      note("export " + archive.filename().string());
      if (!export_error.empty()) return std::unexpected(export_error);
      td::test::spit(archive, "tar");
      return {};
    };
    b.backup_dir = [this] { return backup_dir_; };
    return b;
  }
  // All three, as the reset is handed them.
  ResetReach reach() { return {.exec = exec(), .removal = removal(), .home = home()}; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void forget_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  bool called(std::string_view prefix) const {
    for (const auto& call : calls()) {
      if (call.starts_with(prefix)) return true;
    }
    return false;
  }

  // The work user's commands (the credentials read) answer this.
  std::expected<std::string, std::string> credentials = std::string();
  std::expected<std::string, std::string> unregister = std::string("removed");
  bool deletes_image = true;
  // Not empty: the home's copy fails with this text.
  std::string export_error;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::filesystem::path backup_dir_;
};

}  // namespace td::setup::testing
