#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/workspace/exec/command_forms.h"

// The workspace machine's leader (its first process, as this host numbers it) while the machine
// runs, read where the machine's manager records it: systemd-machined's state file where systemd
// runs the host (readable by every user), or the root helper's own record where it does not.

namespace td::workspace {

struct MachineLeaderRecords {
  std::string machine{kMachineName};
  // systemd-machined: <folder>/<machine> holds "LEADER=<pid>".
  std::filesystem::path machined = "/run/systemd/machines";
  // The root helper's machine layer: <folder>/<machine>.leader holds "<pid> <start time>".
  std::filesystem::path helper = "/run/velk-tessaren/nspawn";
};

// A leader whose process is gone (or whose pid now names another process) counts as none.
std::optional<pid_t> machine_leader(const MachineLeaderRecords& records);
// The records the program reads: the machine managers' own folders, or those a whole-program test
// names in TD_TEST_MACHINE_RECORDS (an absolute folder holding the leader record as the root
// helper's machine layer writes it).
MachineLeaderRecords program_leader_records();

}  // namespace td::workspace
