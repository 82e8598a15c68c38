#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry/start_args.h"

// The short helper runs the program file is also started for: the annotate tool's clipboard
// helper, the workspace helper's files, the WSL-install helper and the companion-installer check. Each is a whole process life.
namespace td::entry {

// ---- clipboard helper -------------------------------------------------------------------------

// The annotate tool's clipboard helper: the exit status when `args` make this process a
// clipboard run, else none (and nothing changed). It looks only at the first argument.
std::optional<int> clipboard_helper_main(Args args);

// ---- workspace helper for a host without a permission prompt ---------------------------------

// `--write-helper <dir>`: writes the workspace helper and its preparation script into the folder
// and prints the sudo command that installs them (workspace::write_helper_files). Its exit status
// when `args` make this such a run (2 without a folder), else none.
std::optional<int> write_helper_main(Args args);

// ---- companion-installer check ----------------------------------------------------------------

// The companion bridge app's install-or-upgrade check: its exit status when `args` make this a
// companion-installer run (which it then performs), else none.
std::optional<int> maybe_handle_cli(Args args);

// ---- hidden program runs ----------------------------------------------------------------------

struct HiddenRun {
  std::optional<std::int32_t> exit_code;  // none: ended by a signal or could not start
  std::string output;                     // standard output, then standard error
};

// Runs the program directly (no shell) with an empty standard input and waits for it. When it
// cannot be started, the output is "could not start <program>: <system error text>".
HiddenRun run_hidden(const std::string& program, const std::vector<std::string>& args);

using HiddenRunner = std::function<HiddenRun(const std::string& program, const std::vector<std::string>& args)>;

// ---- WSL-install helper -----------------------------------------------------------------------

// Installs WSL (or, with an existing installer file, runs that installer and enables the
// virtual-machine feature), recording the run in `folder`: wsl-install.started (our pid),
// wsl-install.out (the collected output) and wsl-install.rc (the result code). Returns the result
// code; never fails as a whole.
std::int32_t run_wsl_install_helper(std::string_view folder, std::optional<std::string_view> installer,
                                    const HiddenRunner& runner = run_hidden);

// Double quotes removed from both ends.
std::string_view strip_quotes(std::string_view text);

}  // namespace td::entry
