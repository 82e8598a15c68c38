#pragma once

// The host preparation: writes the embedded preparation script, checks the computer with it,
// runs its root step once (sudo -n, else pkexec) and its user step, and at every launch prepares
// the computer once per application version.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/clock.h"
#include "base/coded_refusal.h"
#include "shell/app_shell.h"

namespace td::desktop::parts {

// The programs the runner starts and the launch flow's pause; a test names stand-ins. The
// environment gives the program's own tests an hour's pause (TD_TEST_HOST_SETUP_MS) and turns
// every preparation off (TD_TEST_HOST_SETUP=check-only), so that no test run changes the host.
// The home folder of the user this process runs as, from the password database.
std::optional<std::string> password_database_home();

inline constexpr std::string_view kHostSetupOff =
    "host preparation is switched off (TD_TEST_HOST_SETUP=check-only)";

// The last n non-blank lines of a finished process's output and error, joined by "\n".
std::string output_tail(const base::ChildResult& result, std::size_t n);
// The few shell words root runs: they read the script from standard input, then run it with the
// arguments given and standard input the null device.
std::string_view host_setup_root_runner();
// The ids among `wanted` that the report's items mark "missing", in report order.
std::vector<std::string> missing_items(const nlohmann::json& report, const std::vector<std::string>& wanted);
std::string human_items(const std::vector<std::string>& ids);
const std::vector<std::string>& root_items();
const std::vector<std::string>& user_items();

// Why the host check or set-up did not run, as a value: a code the callers tell apart and the
// text the answer carries.
enum class HostSetupRefusalCode {
  script_unwritten,   // the check or set-up script could not be written
  check_unrun,        // the check script could not be run
  report_unreadable,  // the check script's output is no JSON
  setup_off,          // this program only checks, it never sets the host up
};
// Its answer: {"error": error, "ok": false}.
using HostSetupRefusal = base::CodedRefusal<HostSetupRefusalCode>;
// The value, or the refusal as its answer.
nlohmann::json answer_of(std::expected<nlohmann::json, HostSetupRefusal> outcome);

class HostPreparation {
 public:
  struct Options {
    std::chrono::milliseconds launch_delay{20000};
    bool check_only = false;
    std::string bash = "bash";
    std::string sudo = "sudo";
    std::string pkexec = "/usr/bin/pkexec";
    // Names the asked marker ("asked-<version>").
    std::string version;
  };
  // This build's version, and what the environment says (see above).
  static Options from_environment();
  struct Boundaries {
    base::Clock& clock;
    // The user's home folder from the password database, taken when HOME is empty.
    std::function<std::optional<std::string>()> account_home = password_database_home;
  };
  explicit HostPreparation(Boundaries boundaries) : HostPreparation(std::move(boundaries), Options{}) {}
  HostPreparation(Boundaries boundaries, Options options)
      : boundaries_(std::move(boundaries)), options_(std::move(options)) {}

  // The folder .cache/velk-tessaren/host-setup under the home folder: HOME, or the password
  // database's home when HOME is empty; an error when neither names an absolute folder.
  std::expected<std::filesystem::path, std::string> host_setup_dir() const;
  // The same folder made (mode 0700 for what it makes) and checked before a script that root runs
  // goes there: no part of its path is a link or a folder other users can change (so never under a
  // shared temporary folder such as /tmp), the folders down to the home folder are the user's or
  // root's, and the set-up's own three are the user's. The refusal names the part and why.
  std::expected<std::filesystem::path, std::string> private_host_setup_dir() const;
  // Writes the script and the sample beside it: the script's path, or the failed step's error.
  std::expected<std::filesystem::path, std::string> host_setup_script_path() const;

  // The check script's report, or why there is none.
  std::expected<nlohmann::json, HostSetupRefusal> host_check() const;
  // The set-up's outcome (what it fixed, what is still missing), or why it did not run.
  std::expected<nlohmann::json, HostSetupRefusal> host_apply(const shell::AppHandle& app) const;
  // The launch flow once the launch delay is over (blocking: it runs the check and the set-up).
  void host_setup_launch_flow(const shell::AppHandle& app) const;
  // Waits the launch delay in a task, then runs the launch flow on the blocking pool.
  void start_host_setup(const shell::AppHandle& app) const;

 private:
  Boundaries boundaries_;
  Options options_;
};

}  // namespace td::desktop::parts
