/*
 * These tests run the workspace start sequence against a scripted helper: bash case arms answer
 * each machine command, and the helper's call log, the services' notes, the printed lines and the
 * telemetry show what was done and in which order. A test describes a machine as a set of bash
 * answers, the fixture turns it into the helper script, and a freshly built runtime then runs
 * either the logged boot or the plain explicit start. Calls, notes, output and telemetry pile up
 * within one test, so cases that boot more than once clear what they compare or count from a
 * baseline. The fixture also sets process-wide state such as the ports and the boot flag, and puts
 * it back afterwards. Two tests at the top stand apart and check the stamp reader and the text of
 * the unit repair script.
 */
#include "workspace/runtime/boot_sequence.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/port_config.h"
#include "base/slot.h"
#include "core/health/health.h"
#include "image_server.h"
#include "handed_runner.h"
#include "services_surroundings.h"
#include "support/test_clock.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/code_server_probe.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image/image_download.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/image_stamp.h"
#include "workspace/image/workspace_import.h"
#include "workspace/runtime/deep_verify.h"
#include "workspace/stats/host_disk.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/test_runner.h"
#include "workspace/code_server_socket_standin.h"
#include "workspace/services/held_children.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::DownloadEnv;
using testing::write_file;
namespace fs = std::filesystem;
using Reply = std::expected<std::string, std::string>;

TEST(StampProbe, TellsAMissingStampFromAMachineThatDidNotAnswer) {
  // A stamp loses its surrounding blanks ("v31-full \n" gives "v31-full"), while the marker word
  // and a blank reply both mean that there is no stamp. The last case is a failure to answer,
  // which must come back as the error text and not as an empty stamp.
  const std::vector<std::pair<Reply, std::expected<std::optional<std::string>, std::string>>> cases = {
      {Reply("v31-full \n"), std::optional<std::string>("v31-full")},
      {Reply("__MISSING__\n"), std::optional<std::string>()},
      {Reply(" \n"), std::optional<std::string>()},
      {Reply(std::unexpected(std::string("workspace command timed out after 60s"))),
       std::unexpected(std::string("workspace command timed out after 60s"))},
  };
  for (const auto& [reply, want] : cases) {
    test::TestClock clock;
    // The reply is captured by value and returned whatever the command is, so this test covers the
    // reading of the answer and not the command that asks for it.
    const InstalledVersion stamp(
        {.exec_in_distro = [reply](const std::vector<std::string>&, std::stop_token) { return reply; },
         .dexec_root = {},
         .clock = clock});
    // For the timeout case the two reads differ: probe() returns the error, read() returns
    // nullopt, so a caller that must not mistake silence for a missing stamp has to use probe().
    EXPECT_EQ(stamp.probe(), want);
    // The plain read keeps its "none for every problem" answer.
    EXPECT_EQ(stamp.read(), want ? *want : std::nullopt);
  }
}

// Only the script's text is checked here; nothing is run. The grep for the old start line is what
// limits the rewrite to a unit that still holds it.
TEST(UnitHeal, ScriptRewritesOnlyTheOldRelayUnit) {
  const std::string script = unit_heal_script();
  EXPECT_NE(script.find("grep -q 'exec velk-desktop serve' \"$U\""), std::string::npos);
  // The adjacent literals join into one string, so the whole unit must appear as one unbroken
  // block: a changed blank line, key order or value fails this check.
  EXPECT_NE(script.find("[Unit]\nDescription=Velk relay (velk-bridge serve) - the bridge VD/TD connect back to\n"
                        "After=network-online.target\nWants=network-online.target\nStartLimitIntervalSec=900\n"
                        "StartLimitBurst=4\nConditionPathExists=|/home/velk/.local/bin/velk-bridge\n"
                        "ConditionPathExists=|/home/velk/.local/bin/velk-desktop\n\n[Service]\nType=exec\nUser=velk\n"
                        "Environment=HOME=/home/velk\nWorkingDirectory=/home/velk\n"
                        "ExecStart=/bin/bash -lc 'command -v velk-bridge >/dev/null && exec velk-bridge serve || exec "
                        "velk-desktop serve'\nRestart=on-failure\nRestartSec=2\nOOMScoreAdjust=-900\n\n[Install]\n"
                        "WantedBy=multi-user.target\n"),
            std::string::npos);
  // The unit rides a quoted here-document: nothing in it is expanded by the shell.
  EXPECT_NE(script.find("<<'TD_RELAY_UNIT'"), std::string::npos);
  // The marker has to be the very last output line, with its newline, so nothing may be appended
  // to the script after it.
  EXPECT_TRUE(script.ends_with("echo units-restarted\n"));
}

// A loopback port that accepts connections: the editor "reachable on this computer".
class Listener {
 public:
  // The port is left at zero, so the kernel picks a free one and parallel test runs do not
  // collide. Nothing calls accept: the kernel completes connections into the backlog of 16, which
  // is enough for a probe that only asks whether the port can be reached.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // getsockname reads this as the buffer size and writes back the size used, so it must be set
    // before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel reports the port in network byte order; without the conversion a little-endian
    // host would see port 8080 (0x1F90) as 36895 (0x901F).
    port_ = ntohs(a.sin_port);
  }
  // The port stops listening here, so the object has to outlive each boot that probes it; the
  // fixture holds it as a member for that reason.
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// code-server runs in the booted machine, as the runtime's status asks after it.
CodeServerLiveness code_server_up() {
  // Only the alive question is given an answer; the other members keep their defaults.
  CodeServerLiveness up;
  up.alive = []() -> std::expected<bool, std::string> { return true; };
  return up;
}

// How the fake helper's machine answers; each member is the bash run for that question.
struct Machine {
  // The defaults describe a machine that is registered, stamped, booted and already has its user,
  // so a test changes just the answers it is about. Both output and exit status count: "exit 0"
  // here prints no name, which is how the tests say that no machine is registered, while a message
  // on stderr with "exit 1" means the question was not answered.
  std::string registered = "echo Velk-Workspace";
  std::string stamp = "echo v31-full";
  std::string exec_able = "exit 0";
  std::string golden = "echo v31-full";
  std::string home = "echo HOME";
  std::string user = "echo YES";
  std::string create_user = "echo OK";
  std::string boot = "echo running";
  std::string first;  // case arms tried before all others
};

// The services that bring the workspace up answer first, whatever the machine, and note
// themselves.
std::string helper_script(const Machine& m) {
  // Bash takes the first arm that matches, so the order of the arms is part of the behaviour:
  // m.first can override each later arm, and a command holding both the FATAL text and 'id -u
  // velk' gets the create answer. The placeholders are filled by position, so a new arm needs its
  // argument at the same place in the list. With the default boot answer, the matching arm reads
  // "*is-system-running*) echo running ;;". A command that reaches this case and matches no arm
  // gets no output and status 0, so it counts as a silent success.
  return std::string(testing::kRulePrelude) + std::string(testing::kNotedServiceRules) + fmt::format(
      "case \"$*\" in\n"
      "{}\n"
      "--status) exit 0 ;;\n"
      "'-l -q') {} ;;\n"
      "*'test -r /etc/velk-tarball-version'*) {} ;;\n"
      "*'-u root -- true') {} ;;\n"
      "*'test -r /etc/velk-golden-version'*|*'-u velk -- cat /etc/velk-golden-version') {} ;;\n"
      "*'echo HOME'*) {} ;;\n"
      "*'FATAL: could not create'*) {} ;;\n"
      "*'id -u velk'*) {} ;;\n"
      "*is-system-running*) {} ;;\n"
      "*journalctl*) echo 'Started code-server.' ;;\n"
      "*' -- id') echo 'uid=1001(velk) gid=1001(velk)' ;;\n"
      "esac\n",
      m.first, m.registered, m.stamp, m.exec_able, m.golden, m.home, m.create_user, m.user, m.boot);
}

class BootSequence : public ::testing::Test {
 protected:
  // State that outlives a single test (the verified-image mark, the workspace state, the shown
  // boot log, the last import error) is cleared first, so that a test does not depend on which one
  // ran before it.
  void SetUp() override {
    (void)take_verified_tarball();
    testing::reset_workspace_state();
    testing::no_editor_extension();
    reset_boot_log_shown();
    set_last_import_raw({});
    fs::create_directories(tarball_cache_dir());
    // The image is put into the cache by default, so a fresh install needs no download; tests
    // about downloading remove this file first.
    write_file(cached_tarball_path(), d_.image());

    // This must be set before the verify boundaries below, which capture the pointer's value, and
    // before runtime(), which dereferences it.
    waits_ = &testing::skipping_waits();
    // A fresh install measures the disk first: the host's own disk, however full, is not what
    // these cases are about.
    options_.disk = HostDisk{[] {
      return std::optional<DiskSpace>(DiskSpace{"/", 100'000'000'000, 200'000'000'000});
    }};
    // The line printed here lets a test see that the host check comes before the first step of the
    // sequence.
    options_.host_ready = [](const BootLineSink& line) -> std::expected<void, std::string> {
      line("(host ready)");
      return {};
    };
    // Retries and answer waits are cut to zero here and further down, so cases in which the
    // machine stays silent end at once.
    options_.stamp.retry_wait = 0ms;
    options_.import.answer_wait_secs = 0;
    // The deep verification finds code-server running and listening on the listener's port; every
    // other command goes to the scripted machine.
    base::PortConfig ports = ports_before_;
    // The ports start as a copy of the earlier ones and only this entry changes; the other
    // services keep their configured ports.
    ports.code_server = listener_.port();
    base::set_runtime_ports(ports);
    // The boundaries are built when the sequence asks for them, from pointers copied into the
    // lambda, so the lambda does not depend on the fixture's own pointer members later on.
    options_.verify_boundaries = [waits = waits_, runner = runner_] {
      DeepVerify::Boundaries verify = workspace_verify_boundaries(*waits, *runner);
      verify.registered = []() -> std::expected<bool, std::string> { return true; };
      verify.alive = []() -> std::expected<bool, std::string> { return true; };
      // The scripted function is copied into the capture before the member is overwritten; calling
      // verify.exec_in_distro from inside the lambda instead would make it call itself.
      verify.exec_in_distro = [scripted = verify.exec_in_distro](const Args& args, std::stop_token) -> Reply {
        // The size is tested first because args[2] is read right after it. Only three-part bash
        // commands with one of these texts are answered here, and the listen check is compared
        // with the port in force at the time of the call.
        const bool check = args.size() == 3 && args[0] == "bash" &&
                           (args[2].starts_with("command -v code-server") || args[2] == listen_check_command(resolved_code_server_port()) ||
                            args[2].starts_with("pkill -f 'code-server'"));
        // The scripted machine gets an empty stop token, so a stop request from the caller does
        // not reach it.
        return check ? Reply(std::string("YES\n")) : scripted(args, {});
      };
      return verify;
    };
    options_.verify.restart_pause = 0ms;
    options_.verify.probe_pause = 0ms;
    options_.verify.round_pause = 0ms;
  }
  // This also runs after a failed ASSERT, so a test that ends in the middle of a boot does not
  // leave the boot flag up or the listener's port configured for the next one.
  void TearDown() override {
    base::set_runtime_ports(ports_before_);
    set_distro_boot_in_progress(false);
    testing::reset_workspace_state();
    code_server_child().clear();
    reset_boot_log_shown();
  }

  // The migration consent's calls go in among the services' notes.
  void note(const std::string& what) {
    // Opened for appending, because the services write to the same file and the order between both
    // is what calls() reports.
    std::ofstream(d_.env().helper_dir() / "notes", std::ios::app) << what << "\n";
  }
  // What the services and the migration consent were asked, in order. A start of code-server
  // while the boot was still in progress shows as "start_code_server (booting)": it left its mark
  // in the boot's command trace.
  std::vector<std::string> calls() {
    // The trace does not tell which start was held, so once it holds one, each start_code_server
    // note gets the mark.
    auto notes = testing::service_notes(d_.env());
    const std::string trace = testing::read_file(d_.env().appdata() / "boot-exec-trace.txt");
    if (trace.find("[held] start_code_server") != std::string::npos) {
      for (auto& n : notes) {
        if (n == "start_code_server") n += " (booting)";
      }
    }
    return notes;
  }
  // Removing a file that does not exist is no error here, so this can be called before anything
  // was noted.
  void clear_calls() { fs::remove(d_.env().helper_dir() / "notes"); }
  // The file is empty and its mere presence is the signal. clear_calls() does not remove it, so
  // the refusal lasts for the rest of the test and the tests use it in their last block.
  void alias_fails() { write_file(d_.env().helper_dir() / "alias-fails", ""); }

  // The machine runtime as the program makes it, with code-server up, the consent below and the
  // test's downloader, whose waits pass at once.
  WslDistroRuntime runtime() {
    // Each call makes a new runtime, so two boots in one test share the scripted helper, the
    // consent and the process-wide state, but not the runtime object.
    return WslDistroRuntime(*waits_, *runner_, MachineRuntimeTiming{}, base::system_clock(), d_.downloader(),
                            make_workspace_stats(*runner_, *waits_, base::system_clock()), code_server_up(), consent_);
  }

  // The script is installed before the runtime runs its first command. Output is added to out_ and
  // never cleared here, so a test that boots repeatedly clears it itself. On failure only the
  // error's text is handed back.
  std::expected<ContainerStatus, std::string> boot(const Machine& m) {
    d_.env().respond(helper_script(m));
    auto booted = runtime().setup_and_start_logged(
        [this](const std::string& l) { out_ += l + "\n"; },
        [this](double pct, const std::string& l) { pct_.emplace_back(pct, l); }, options_);
    if (!booted) return std::unexpected(std::move(booted.error().text));
    return std::move(*booted);
  }

  // A plain substring match over the calls logged so far, including those of earlier boots in the
  // same test, in the order they were made.
  std::vector<std::string> helper_calls_with(const std::string& word) {
    std::vector<std::string> out;
    for (const auto& c : d_.env().helper_calls()) {
      if (c.find(word) != std::string::npos) out.push_back(c);
    }
    return out;
  }
  // The index of the first helper call holding the word; -1 when none does.
  long first_call_with(const std::string& word) {
    // The -1 for a missing call is smaller than each real index, so "first_call_with(a) <
    // first_call_with(b)" also holds when a was never called.
    auto calls = d_.env().helper_calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].find(word) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }
  // The total covers the whole test, not the last boot; a test with several boots compares it with
  // an earlier reading. The bool in the sum counts as 0 or 1.
  size_t telemetry_count(telemetry::SetupEvent::Kind kind, const std::string& phase) {
    size_t n = 0;
    for (const auto& e : d_.telemetry()) n += e.kind == kind && e.phase == phase && e.step == "ensure-workspace";
    return n;
  }
  // The newline pins the end of the line but not its start: "alias ready" would also match the
  // line "  ✓ alias ready", so the callers pass the leading blanks and marks as well.
  bool has_line(const std::string& l) { return out_.find(l + "\n") != std::string::npos; }

  DownloadEnv d_;
  Listener listener_;
  // code-server behind the front answers on its socket: a stand-in of the test's own, never the
  // host's real one, which answers only while some workspace machine happens to run.
  testing::CodeServerSocketStandIn code_server_socket_;
  LoggedBootOptions options_;
  // The services' waits of the test, on a clock whose every wait is over at once.
  const ServiceWaits* waits_ = nullptr;
  // What the runtime under test runs the machine's commands through.
  ManagementRunner* runner_ = &testing::new_quiet_runner();
  // Read while the fixture is constructed, before SetUp installs the listener's port, so TearDown
  // can put back the real earlier values.
  base::PortConfig ports_before_ = base::get_runtime_ports();
  bool approval_ = false;
  // The consent the runtime is handed: its answers and what it was asked.
  const health::MigrationConsent consent_{
      .set_pending = [this](const std::string& from, const std::string& to) { note("pending " + from + " -> " + to); },
      .clear_pending = [this] { note("clear pending"); },
      .take_approval =
          [this] {
            note("take approval");
            return std::exchange(approval_, false);
          },
  };
  std::string out_;
  std::vector<std::pair<double, std::string>> pct_;
};

// The ordinary path: the machine is registered and current, so it is neither imported nor removed,
// one boot wait runs, and then the user, project folder, alias and editor are brought up.
TEST_F(BootSequence, CurrentMachineBootsOnceAndIsProvisioned) {
  auto r = boot(Machine{});
  ASSERT_TRUE(r) << r.error() << "\n" << out_;
  // The host check has to come first and the helper check right after it, which is why the start
  // of the output is compared and not just searched.
  EXPECT_TRUE(out_.starts_with("(host ready)\n=== Check the workspace runtime answers ===\n  $ ")) << out_;
  for (const char* l : {"  ✓ workspace runtime answers", "  ✓ workspace machine already registered + up to date",
                        "Ensuring velk user (uid 1001/gid 1001) + /home/velk/project...", "  ✓ velk user already present",
                        "  ✓ /home/velk/project ready", "Writing velk-host alias (workspace → this computer)...",
                        "  ✓ alias ready", "Starting code-server inside the workspace machine...",
                        "  ✓ code-server start issued", "  ✓ api-key persistence ensured (boot-proof)",
                        "✓ Workspace verified end-to-end. Step is genuinely complete."}) {
    EXPECT_TRUE(has_line(l)) << l << "\n" << out_;
  }
  EXPECT_EQ(helper_calls_with("is-system-running").size(), 1u);
  EXPECT_TRUE(helper_calls_with("--import").empty());
  EXPECT_TRUE(helper_calls_with("--unregister").empty());
  EXPECT_TRUE(helper_calls_with("FATAL: could not create").empty());
  EXPECT_EQ(helper_calls_with("mkdir -p /home/velk/project && chown -R velk:velk /home/velk").size(), 1u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"clear pending", "alias", "start_code_server", "persist <none>", "heal"}));
  EXPECT_TRUE(r->runtime_available);
  EXPECT_EQ(r->container_id, "Velk-Workspace");
  // The flag is down from the end of the boot wait on; only the boot's own commands were traced.
  EXPECT_FALSE(distro_boot_in_progress());
  auto trace = testing::read_file(d_.env().appdata() / "boot-exec-trace.txt");
  EXPECT_NE(trace.find("is-system-running"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("id -u velk"), std::string::npos) << trace;
}

// Both sides of the version decision. "v27" passes as up to date, so the waiting approval is not
// even asked for; "v26-full" asks for it, gets none, records the pending update and boots the
// installed image anyway.
TEST_F(BootSequence, InstalledStampDecidesAboutMigration) {
  struct Case {
    std::string stamp;
    bool approval;
    std::vector<std::string> calls_before_alias;
    std::string line;
  };
  const std::string t = tarball_version();
  const std::vector<Case> cases = {
      {"v27", true, {"clear pending"}, "  ✓ workspace machine already registered + up to date"},
      {"v26-full", false, {"take approval", "pending v26-full -> " + t},
       "Workspace image update available (v26-full -> " + t + "): waiting for user consent; booting the installed image"},
  };
  for (const auto& c : cases) {
    clear_calls();
    out_.clear();
    approval_ = c.approval;
    Machine m;
    m.stamp = "echo " + c.stamp;
    auto r = boot(m);
    ASSERT_TRUE(r) << c.stamp << ": " << r.error() << "\n" << out_;
    const auto calls_now = calls();
    // An ASSERT, because the next check steps an iterator that far into calls_now and a shorter
    // list would be read past its end.
    ASSERT_GE(calls_now.size(), c.calls_before_alias.size());
    EXPECT_EQ(std::vector<std::string>(calls_now.begin(), calls_now.begin() + c.calls_before_alias.size()),
              c.calls_before_alias)
        << c.stamp;
    EXPECT_TRUE(has_line(c.line)) << out_;
    // An approval given while the image is current is not used up.
    EXPECT_EQ(approval_, c.approval) << c.stamp;
  }
  // Counted over both boots, so the one entry belongs to the v26-full case and the current image
  // logged none.
  EXPECT_EQ(count_of(d_.env().log(), "[machine] workspace image update available (v26-full -> " + t +
                                         "): NOT migrating without user consent; booting the installed image"),
            1u);
  // Without an approval used, no backup export may start in either case.
  EXPECT_TRUE(helper_calls_with("--export").empty());
}

// A failed backup has to stop the migration before the old machine is touched, and the approval is
// spent even though nothing was migrated.
TEST_F(BootSequence, ApprovedMigrationThatFailsUsesTheApprovalOnce) {
  approval_ = true;
  Machine m;
  m.stamp = "echo v20-full";
  m.first = "--export*) echo 'tessaren-workspace: export failed' >&2; exit 1 ;;";
  auto r = boot(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("migration: full backup export failed: ")) << r.error();
  EXPECT_TRUE(has_line("Workspace image v20-full != expected " + tarball_version() + ": migrating (user approved)..."));
  EXPECT_TRUE(helper_calls_with("--unregister").empty());
  EXPECT_FALSE(distro_boot_in_progress());
  clear_calls();
  // The same machine boots again with the approval gone, so it keeps its old image and succeeds.
  // The note at index 0 is the question for the approval; index 1 is the pending update.
  r = boot(m);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(calls().at(1), "pending v20-full -> " + tarball_version());
}

// A machine that merely did not answer is never taken for one without a stamp, nor for a broken
// one: it is not removed, not re-imported, and the boot wait has the last word.
TEST_F(BootSequence, MachineThatDoesNotAnswerIsNeverReplaced) {
  struct Case {
    std::string name;
    Machine machine;
    std::string line;
  };
  Machine silent_stamp;
  silent_stamp.stamp = "echo 'tessaren-workspace: machine did not answer' >&2; exit 1";
  // This image version would count as unhealthy if the silent stamp were treated as a missing one,
  // so a wrong turn would show up as a replacement.
  silent_stamp.golden = "echo v20-full";
  Machine silent_probe;
  // A missing stamp is what leads to the image check, where in this case and the next one a
  // question goes unanswered: here the plain command, below the image's own version file.
  silent_probe.stamp = "echo __MISSING__";
  silent_probe.exec_able = "echo 'tessaren-workspace: machine did not answer' >&2; exit 1";
  Machine silent_golden;
  silent_golden.stamp = "echo __MISSING__";
  silent_golden.golden = "echo 'tessaren-workspace: machine did not answer' >&2; exit 1";
  for (const auto& c : std::vector<Case>{
           {"stamp", silent_stamp, "  ⚠ could not read the installed image stamp ("},
           {"probe", silent_probe, "  ⚠ registered workspace machine did not answer the image check ("},
           {"golden", silent_golden, "  ⚠ registered workspace machine did not answer the image check ("}}) {
    out_.clear();
    auto r = boot(c.machine);
    ASSERT_TRUE(r) << c.name << ": " << r.error() << "\n" << out_;
    EXPECT_NE(out_.find(c.line), std::string::npos) << c.name << "\n" << out_;
    EXPECT_EQ(out_.find("NOT a healthy"), std::string::npos) << c.name;
  }
  // The call log is not cleared between the three boots, so these checks cover all of them.
  EXPECT_TRUE(helper_calls_with("--unregister").empty());
  EXPECT_TRUE(helper_calls_with("--terminate").empty());
  EXPECT_TRUE(helper_calls_with("--import").empty());
  EXPECT_TRUE(helper_calls_with("tar czf").empty());
}

// When the stamp is missing but the image's own version file names a current image, the boot
// writes the stamp and leaves the machine in place.
TEST_F(BootSequence, HealthyGoldenWithoutStampIsStampedAndKept) {
  Machine m;
  m.stamp = "echo __MISSING__";
  m.golden = "echo v28-full";
  auto r = boot(m);
  ASSERT_TRUE(r) << r.error() << "\n" << out_;
  EXPECT_TRUE(has_line("  ✓ registered workspace machine is a healthy golden " + tarball_version() +
                       " (missing only TD's version file), stamping + keeping"));
  // Stamped with this build's tag, not with the image file's text.
  auto writes = helper_calls_with("> /etc/velk-tarball-version");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find("echo " + tarball_version() + " > "), std::string::npos) << writes[0];
  EXPECT_TRUE(helper_calls_with("--unregister").empty());
}

TEST_F(BootSequence, UnhealthyMachineIsReplacedOnlyAfterItsHomeIsSaved) {
  struct Case {
    std::string name;
    std::string home;      // the home check's answer
    std::string archive;   // the archive command's bash
    bool replaced;
  };
  // Replacing is allowed when the home was archived or when there is known to be none. A failed
  // archive and an unanswered home check both block it, since in either case there may be files
  // that would be lost.
  for (const auto& c : std::vector<Case>{
           {"home saved", "echo HOME", "exit 0", true},
           {"no home", "echo NOHOME", "exit 0", true},
           {"archive failed", "echo HOME", "echo 'tar: /mnt/host: No space left on device' >&2; exit 2", false},
           {"home check unanswered", "echo 'tessaren-workspace: no answer' >&2; exit 1", "exit 0", false}}) {
    SCOPED_TRACE(c.name);
    out_.clear();
    // The log is removed for each case, so the counts below belong to a single boot.
    fs::remove(d_.env().helper_dir() / "calls.log");
    Machine m;
    m.stamp = "echo __MISSING__";
    m.golden = "echo v20-full";
    m.home = c.home;
    // This arm stands before all others, so it decides the archive command's result whatever else
    // that command's text contains.
    m.first = "*'tar czf'*) " + c.archive + " ;;";
    auto r = boot(m);
    // Expected in all four cases: the warning is printed before the home is checked, so it also
    // appears when the machine is then left in place.
    EXPECT_TRUE(has_line("  ⚠ registered workspace machine is NOT a healthy " + tarball_version() +
                         " (exec-able=true, golden=Some(\"v20-full\")): unregistering + re-importing the golden image"))
        << out_;
    if (!c.replaced) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("its home folder could not be backed up, so it was left in place"), std::string::npos)
          << r.error();
      EXPECT_TRUE(helper_calls_with("--unregister").empty());
      EXPECT_TRUE(helper_calls_with("--terminate").empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error() << "\n" << out_;
    // Exactly one archive when there is a home, and none for "no home", where there is nothing to
    // save.
    EXPECT_EQ(helper_calls_with("tar czf").size(), c.home == "echo HOME" ? 1u : 0u);
    if (c.home == "echo HOME") {
      // The count above has already shown that the archive ran, so this cannot pass on the -1 of a
      // missing call.
      EXPECT_LT(first_call_with("tar czf"), first_call_with("--unregister"));
    }
    EXPECT_LT(first_call_with("--terminate"), first_call_with("--unregister"));
    EXPECT_EQ(helper_calls_with("--import").size(), 1u);
    // The re-import's own boot wait, then the one every path runs.
    EXPECT_EQ(helper_calls_with("is-system-running").size(), 2u);
    EXPECT_TRUE(has_line("  ✓ installed the workspace image again")) << out_;
  }
  // The re-import path sends no telemetry of its own.
  EXPECT_EQ(telemetry_count(telemetry::SetupEvent::Kind::phase_start, "wsl_import"), 0u);
}

TEST_F(BootSequence, FreshInstallChecksTheDigestOnceAndReportsPhases) {
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached image" : "downloaded image");
    out_.clear();
    (void)take_verified_tarball();
    if (!cached) fs::remove(cached_tarball_path());
    // Telemetry from the first round is still there in the second, so the digest checks are
    // counted from this baseline.
    const size_t checks_before = telemetry_count(telemetry::SetupEvent::Kind::phase_start, "image_checksum");
    Machine m;
    m.registered = "exit 0";
    auto r = boot(m);
    ASSERT_TRUE(r) << r.error() << "\n" << out_;
    EXPECT_TRUE(has_line("The workspace is not set up on this computer yet: installing it from the workspace image."));
    // The two wordings exclude each other: a cached image was checked while the cache was looked
    // at, a downloaded one is checked by the sequence afterwards.
    EXPECT_EQ(has_line("  ✓ integrity already verified during the cache check (SHA256 OK)"), cached) << out_;
    EXPECT_EQ(has_line("  ✓ integrity verified (SHA256 OK)"), !cached) << out_;
    // One digest check either way: the download's cache check, or this sequence's own.
    EXPECT_EQ(telemetry_count(telemetry::SetupEvent::Kind::phase_start, "image_checksum"), checks_before + 1);
    // The mark that the image was verified must have been used up by the boot; if it were left, a
    // later install could skip its digest check on the strength of this one.
    EXPECT_FALSE(take_verified_tarball());
    EXPECT_TRUE(has_line("  ✓ workspace machine imported"));
  }
  // Totals over both rounds: two imports started and finished, and two first boots that were
  // announced but not reported as done by this sequence.
  EXPECT_EQ(telemetry_count(telemetry::SetupEvent::Kind::phase_ok, "wsl_import"), 2u);
  EXPECT_EQ(telemetry_count(telemetry::SetupEvent::Kind::phase_start, "first_boot"), 2u);
  EXPECT_EQ(telemetry_count(telemetry::SetupEvent::Kind::phase_ok, "first_boot"), 0u);
  EXPECT_FALSE(pct_.empty());
}

TEST_F(BootSequence, AFreshInstallFetchesTheImageThroughTheDownloaderItWasHanded) {
  fs::remove(cached_tarball_path());
  // The first request is refused with a 503 and the second delivers the image, which makes the two
  // requests and the single wait of 5 checked below.
  d_.server().script({"status 503", "full"});
  Machine m;
  m.registered = "exit 0";
  auto r = boot(m);
  ASSERT_TRUE(r) << r.error() << "\n" << out_;
  EXPECT_EQ(d_.server().requests().size(), 2u);
  // The retry's wait went by the handed downloader's clock.
  EXPECT_EQ(d_.waits(), std::vector<long>{5});
  EXPECT_TRUE(has_line("  ✓ workspace machine imported"));
}

TEST_F(BootSequence, FreshInstallRefusedForDiskSpaceDownloadsNothing) {
  // With no cached image an install would have to download, so an empty request list shows that
  // the disk check came first.
  fs::remove(cached_tarball_path());
  options_.disk = HostDisk{[] { return std::optional<DiskSpace>(DiskSpace{"/", 1'000'000, 50'000'000'000}); }};
  Machine m;
  m.registered = "exit 0";
  auto r = boot(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("disk-almost-full: The disk holding / has ")) << r.error();
  EXPECT_NE(out_.find("  ✗ The disk holding / has "), std::string::npos) << out_;
  EXPECT_TRUE(d_.server().requests().empty());
  EXPECT_FALSE(distro_boot_in_progress());
}

TEST_F(BootSequence, FailedFreshImportSendsTheRawError) {
  Machine m;
  m.registered = "exit 0";
  // The second arm makes the plain test command fail too, so the machine does not pass for a
  // working one after the failed import.
  m.first = "--import*) echo 'tessaren-workspace: import broke' >&2; exit 1 ;; *'--exec /bin/true') exit 1 ;;";
  auto r = boot(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("workspace import failed after 4 attempts: ")) << r.error();
  EXPECT_TRUE(has_line("  ✗ import failed: " + r.error()));
  bool found = false;
  for (const auto& e : d_.telemetry()) {
    if (e.kind != telemetry::SetupEvent::Kind::phase_fail || e.phase != "wsl_import" || e.failure != "wsl --import failed")
      continue;
    found = true;
    // The "?" stands in when the event has no detail, so the search below fails with a readable
    // message.
    const std::string raw = e.extra.value("detail", std::string("?"));
    EXPECT_NE(raw.find("import broke"), std::string::npos) << raw;
    // The event carries the raw helper error first and the error returned to the caller after it,
    // joined by one blank.
    EXPECT_EQ(e.message, raw + " " + r.error());
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(distro_boot_in_progress());
}

// The blocks follow the sequence from its first step onwards and share one fixture, including the
// call log, so their order matters: "-l -q" can only be shown to be absent in the first block.
TEST_F(BootSequence, FailuresEndTheSequenceWithTheirText) {
  {
    SCOPED_TRACE("helper does not answer");
    Machine m;
    m.first = "--status) echo 'sudo: a password is required' >&2; exit 1 ;;";
    auto r = boot(m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Workspace helper not ready: ")) << r.error();
    EXPECT_TRUE(helper_calls_with("-l -q").empty());
  }
  {
    SCOPED_TRACE("registration unknown");
    // Without the cached image, a mistaken install would have to ask the server, so the empty
    // request list below is a real check. A list command that failed must not be read as "not
    // registered".
    fs::remove(cached_tarball_path());
    Machine m;
    m.registered = "echo 'tessaren-workspace: list failed' >&2; exit 1";
    auto r = boot(m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not tell whether the workspace machine 'Velk-Workspace' is registered, so "
                                      "nothing was installed over it: "))
        << r.error();
    EXPECT_TRUE(helper_calls_with("--import").empty());
    EXPECT_TRUE(d_.server().requests().empty());
    EXPECT_FALSE(distro_boot_in_progress());
  }
  {
    SCOPED_TRACE("boot never finishes");
    Machine m;
    // The state never becomes "running". The waits of the test pass at once, so the boot limit is
    // reached without real time going by.
    m.boot = "echo starting; exit 1";
    auto r = boot(m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("The workspace machine did not report a finished boot")) << r.error();
    EXPECT_FALSE(distro_boot_in_progress());
  }
  {
    SCOPED_TRACE("work user cannot be created");
    clear_calls();
    out_.clear();
    Machine m;
    m.user = "echo NO";
    m.create_user = "echo 'FATAL: could not create velk user/group'; exit 1";
    auto r = boot(m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(has_line("  → creating velk user (uid 1001, gid 1001, passwordless sudo)"));
    EXPECT_TRUE(out_.find("  ✗ velk user create failed: ") != std::string::npos) << out_;
    const auto calls_now = calls();
    // A failed user creation ends the sequence before the services, so the alias is not even asked
    // for.
    EXPECT_EQ(std::find(calls_now.begin(), calls_now.end(), "alias"), calls_now.end());
  }
  {
    SCOPED_TRACE("alias fails");
    clear_calls();
    // The marker file stays for the rest of the test, which is why this block comes last.
    alias_fails();
    auto r = boot(Machine{});
    ASSERT_FALSE(r);
    // The alias's own error, as the helper's refusal words it.
    EXPECT_TRUE(r.error().starts_with("tessaren-workspace [") && r.error().ends_with("] exited with Some(1): alias broke"))
        << r.error();
    const auto calls_now = calls();
    EXPECT_EQ(std::find(calls_now.begin(), calls_now.end(), "start_code_server"), calls_now.end());
  }
}

TEST_F(BootSequence, WorkUserIsCreatedWhenMissing) {
  Machine m;
  m.user = "echo NO";
  m.create_user = "echo OK";
  auto r = boot(m);
  ASSERT_TRUE(r) << r.error() << "\n" << out_;
  // The text in brackets is the create script's own output.
  EXPECT_TRUE(has_line("  ✓ velk user ready (OK)"));
  // The script's lines are logged one by one: the creation and the sudo grant, once each.
  EXPECT_EQ(helper_calls_with("FATAL: could not create").size(), 1u);
  EXPECT_EQ(helper_calls_with("printf 'velk ALL=(ALL) NOPASSWD:ALL\\n' > /etc/sudoers.d/velk && chmod 0440").size(), 1u);
}

// The plain explicit start.
class ExplicitStart : public BootSequence {
 protected:
  // This entry takes neither line sinks nor options, so out_ stays empty and the options from
  // SetUp do not apply; the tests look at the log, the notes and the helper calls instead.
  std::expected<ContainerStatus, std::string> start(const Machine& m) {
    d_.env().respond(helper_script(m));
    return runtime().setup_and_start();
  }
};

TEST_F(ExplicitStart, StampDecidesAndTheEditorStarts) {
  struct Case {
    std::string stamp;
    std::vector<std::string> calls;
  };
  const std::string t = tarball_version();
  // The services the explicit start asks for on each successful path. Unlike the logged boot it
  // asks for "lean" and does not end with "heal".
  const std::vector<std::string> tail = {"alias", "lean", "start_code_server", "persist key-1"};
  auto with_tail = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  fs::create_directories(d_.env().appdata());
  // The blank and the newline around the key are there on purpose: the note must read "persist
  // key-1", so the key has to be trimmed.
  write_file(d_.env().appdata() / "tessaren-session.txt", " key-1\n");
  // Here stamp is a whole bash command, not just the version. A missing stamp and a failed read
  // both go on to the services without asking for consent and without clearing a pending update,
  // as no version is known to compare.
  for (const auto& c : std::vector<Case>{
           {"echo " + t, with_tail({"clear pending"})},
           {"echo v27", with_tail({"clear pending"})},
           {"echo v26-full", with_tail({"take approval", "pending v26-full -> " + t})},
           {"echo __MISSING__", with_tail({})},
           {"exit 1", with_tail({})}}) {
    clear_calls();
    Machine m;
    m.stamp = c.stamp;
    auto r = start(m);
    ASSERT_TRUE(r) << c.stamp << ": " << r.error();
    EXPECT_EQ(calls(), c.calls) << c.stamp;
    EXPECT_EQ(r->container_id, "Velk-Workspace");
  }
  // One entry over the five starts, from the v26-full case.
  EXPECT_EQ(count_of(d_.env().log(), "[machine] workspace image update available (v26-full -> " + t +
                                         "): NOT migrating without user consent; booting the installed image"),
            1u);
  // No boot wait: the machine boots with its first command.
  EXPECT_TRUE(helper_calls_with("is-system-running").empty());
}

// Each block checks the error and also what was not done after it; as the call log is shared, the
// check that "-l -q" was never sent works only in the first block.
TEST_F(ExplicitStart, FailuresStopWhereTheyHappen) {
  {
    Machine m;
    m.first = "--status) echo 'sudo: a password is required' >&2; exit 1 ;;";
    auto r = start(m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Workspace helper not ready: ")) << r.error();
    EXPECT_TRUE(helper_calls_with("-l -q").empty());
  }
  {
    fs::remove(cached_tarball_path());
    Machine m;
    m.registered = "echo 'tessaren-workspace: list failed' >&2; exit 1";
    auto r = start(m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not tell whether the workspace machine 'Velk-Workspace' is registered"))
        << r.error();
    EXPECT_TRUE(helper_calls_with("--import").empty());
  }
  {
    clear_calls();
    approval_ = true;
    Machine m;
    m.stamp = "echo v20-full";
    m.first = "--export*) echo 'tessaren-workspace: export failed' >&2; exit 1 ;;";
    auto r = start(m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("migration: full backup export failed: ")) << r.error();
    EXPECT_EQ(count_of(d_.env().log(), "[machine] migration APPROVED: migrating v20-full -> " + tarball_version()), 1u);
    // Nothing follows the question for the approval: the failed export ends the start before the
    // pending update is cleared or a service is asked.
    EXPECT_EQ(calls(), (std::vector<std::string>{"take approval"}));
  }
  {
    clear_calls();
    alias_fails();
    auto r = start(Machine{});
    ASSERT_FALSE(r);
    // The alias's own error, as the helper's refusal words it.
    EXPECT_TRUE(r.error().starts_with("tessaren-workspace [") && r.error().ends_with("] exited with Some(1): alias broke"))
        << r.error();
    // The version decision comes before the alias, so its note is there, and nothing after the
    // alias is.
    EXPECT_EQ(calls(), (std::vector<std::string>{"clear pending", "alias"}));
  }
}

// A machine that was just imported has no older image to compare, so the stamp is not read and the
// notes start with the alias, with no "clear pending" before it.
TEST_F(ExplicitStart, NoMachineIsImportedWithoutAVersionDecision) {
  Machine m;
  m.registered = "exit 0";
  auto r = start(m);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(helper_calls_with("--import").size(), 1u);
  EXPECT_TRUE(helper_calls_with("test -r /etc/velk-tarball-version").empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{"alias", "lean", "start_code_server", "persist <none>"}));
}

TEST_F(ExplicitStart, ApprovedMigrationRunsTheProvisioningEvenWhenItFails) {
  approval_ = true;
  Machine m;
  m.stamp = "echo v20-full";
  // Export, home archive, removal, import and restore succeed; the provisioning commands fail.
  m.first = "*velk-wiki*|*'base64 -d | bash'*) echo 'tessaren-workspace: no' >&2; exit 1 ;;";
  // The start must succeed although the provisioning commands fail: by then the machine has been
  // replaced, and those failures are logged and not returned.
  auto r = start(m);
  ASSERT_TRUE(r) << r.error() << "\n" << d_.env().log();
  const std::string log = d_.env().log();
  for (const char* l : {"[machine] post-migration provisioning: env stamp + toolchain re-install + unit heal",
                        "[machine]   env stamped (0 vars)", "[machine]   toolchain re-install failed: ",
                        "[machine]   unit heal failed: ", "[machine] post-migration provisioning complete"}) {
    EXPECT_EQ(count_of(log, l), 1u) << l << "\n" << log;
  }
  // The approval is taken first, the pending update is cleared once the migration went through,
  // and the usual services follow.
  EXPECT_EQ(calls(), (std::vector<std::string>{"take approval", "clear pending", "alias", "lean", "start_code_server",
                                              "persist <none>"}));
}

}  // namespace
}  // namespace td::workspace
