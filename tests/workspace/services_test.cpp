// The workspace services against a scripted machine (the fake root helper answering by rules):
// the odd answers and the held paths that the real test machine, which always runs systemd, never
// gives; and the pure pieces (unit texts, df output, the installer scan, signature matching).

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/slot.h"
#include "services_surroundings.h"
#include "workspace/handed_runner.h"
#include "wiki_standin.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "workspace/code_server/code_server_package.h"
#include "workspace/code_server/code_server_service.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/network/networking_mode.h"
#include "workspace/services/api_key_files.h"
#include "workspace/services/held_children.h"
#include "workspace/services/service_signature.h"
#include "workspace/services/velk_services.h"
#include "core/workspace/exec/workspace_script.h"
#include "workspace/runtime/write_check.h"
#include "workspace/stats/host_disk.h"
#include "workspace/stats/installer_scan.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::eventually;
using testing::ScriptedMachine;
using testing::write_file;
namespace fs = std::filesystem;

// A small HTTP server on a loopback port: answers every GET with the status and body, or accepts
// and stays silent, or (head_only) sends the head of a 200 whose body never comes.
class TinyServer {
 public:
  // The three scripts read one argument list, so the order in launch.argv below is a contract:
  // port, status, body, ready file. Only the last script reads the status and body; the other two
  // ignore them, which is why callers pass 0 and an empty body for a silent server.
  TinyServer(uint16_t port, int status, std::string body, bool silent = false, bool head_only = false) {
    // head_only is tested before silent, so it wins if both are set. In both of those scripts the
    // held list keeps a reference to each accepted socket. Without it Python would close the
    // socket on the next accept, and the client would see the connection end instead of a server
    // that stays quiet.
    const std::string program = head_only ? R"(
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(16)
open(sys.argv[4], "w").close()
held = []
while True:
    c = s.accept()[0]
    c.recv(65536)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
    held.append(c)
)"
                                : silent ? R"(
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(16)
open(sys.argv[4], "w").close()
held = []
while True:
    held.append(s.accept()[0])
)"
                                       : R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        data = sys.argv[3].encode()
        self.send_response(int(sys.argv[2])); self.send_header("Content-Length", str(len(data))); self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a): pass
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H)
open(sys.argv[4], "w").close()
server.serve_forever()
)";
    // mkdtemp writes the chosen name over the XXXXXX, so this has to be a writable array and not a
    // string literal. The folder is new, so the ready file inside it cannot be left over from an
    // earlier server.
    char dir[] = "/tmp/td-tiny-XXXXXX";
    ready_ = std::string(::mkdtemp(dir)) + "/ready";
    base::ChildLaunch launch;
    // With -c, Python puts "-c" in sys.argv[0], so the port is sys.argv[1] and the ready path is
    // sys.argv[4].
    launch.argv = {"/usr/bin/python3", "-c", program, std::to_string(port), std::to_string(status), body, ready_};
    launch.stdout_mode = base::OutputMode::discard;
    launch.kill_grace = 200ms;
    child_.emplace(std::move(*base::Child::spawn(launch)));
    // Each script creates the ready file only after its socket listens (HTTPServer binds and
    // listens in its constructor). A connection made once the file is there is therefore queued by
    // the kernel and not refused, which the liveness tests would otherwise read as a dead server.
    eventually([&] { return fs::exists(ready_); });
  }
  // The body runs before the members are destroyed, so the folder goes while child_ still exists.
  // That does no harm, because the script touches the ready file once at its start and never opens
  // it again.
  ~TinyServer() { fs::remove_all(fs::path(ready_).parent_path()); }

 private:
  // Path of the ready file. Its parent is the temporary folder that the destructor removes.
  std::string ready_;
  // Optional because the launch has to be filled in by the constructor's body before there is a
  // child to hold.
  std::optional<base::Child> child_;
};

// The texts are compared whole, so a changed option, a reordered line or a lost newline fails
// here. Any deliberate change to a unit has to be made in these strings too.
TEST(ServiceTexts, UnitFilesAreWrittenExactly) {
  // The port passed in leaves no trace in the expected text: ExecStart names a Unix socket, and
  // the editor does not listen on 7380 itself.
  EXPECT_EQ(code_server_unit_text(7380),
            "[Unit]\nDescription=Velk code-server (Tessaren Desktop workspace editor)\nAfter=network-online.target\n"
            "Wants=network-online.target\n\n[Service]\nType=exec\nUser=velk\nEnvironment=HOME=/home/velk\n"
            "ExecStart=/usr/bin/code-server --socket /run/velk-editor/code-server/code-server.sock --socket-mode 660 "
            "--auth none --disable-telemetry --disable-update-check /home/velk\nRestart=always\nRestartSec=2\nOOMScoreAdjust=-900\n\n[Install]\n"
            "WantedBy=multi-user.target\n");
  // The relay is started through a login shell, so the work user's profile is read first. The exec
  // then replaces that shell with the program, so systemd supervises the program itself and not a
  // bash in front of it.
  EXPECT_EQ(velk_unit_text(relay_service()),
            "[Unit]\nDescription=Velk Bridge relay (velk-bridge-cli serve) - the bridge VB/TD connect back to\n"
            "After=network-online.target\nWants=network-online.target\n\n[Service]\nType=exec\nUser=velk\n"
            "Environment=HOME=/home/velk\nWorkingDirectory=/home/velk\nExecStart=/bin/bash -lc 'exec velk-bridge-cli "
            "serve'\nRestart=always\nRestartSec=2\nOOMScoreAdjust=-900\n\n[Install]\nWantedBy=multi-user.target\n");
  // Only the description is pinned here. Ending the searched text with "After=" also proves that
  // the next unit line follows directly, with nothing slipped in between.
  EXPECT_NE(velk_unit_text(snapreel_service()).find("Description=Velk Snapreel (screenshot log viewer, port 8820)\n"
                                                    "After="),
            std::string::npos);

  // Four upper-case digits, padded with zeros, is how /proc/net/tcp writes a port, and the
  // listener count searches for this text there. For example 80 is 0x50 and becomes "0050", and
  // 8820 is 0x2274. 65535 is the largest port and still fits in four digits.
  for (auto [port, hex] : {std::pair{7380, "1CD4"}, {80, "0050"}, {8820, "2274"}, {65535, "FFFF"}}) {
    EXPECT_EQ(port_hex(static_cast<uint16_t>(port)), hex);
  }
  // Values reach scripts quoted, whatever they hold.
  EXPECT_EQ(script_with_values("echo \"$A\"\n", {{"A", "x'; rm -rf /"}}), "A='x'\\''; rm -rf /'\necho \"$A\"\n");
}

// df counts in blocks of 1024 bytes, while the parsed result is in bytes. A line that cannot be
// read in full gives no measurement at all, never a partial one, so callers can tell "unknown"
// from "full".
TEST(HostDisk, ReadsDfPortableOutput) {
  const std::string header = "Filesystem     1024-blocks     Used Available Capacity Mounted on\n";
  struct Case {
    std::string out;
    std::optional<std::tuple<uint64_t, uint64_t, std::string>> want;  // free, total, mount
  };
  // The first row has 52428800 blocks available, which times 1024 is 50 GiB free. The free figure
  // comes from the Available column and not from total minus used: in the second row these two do
  // not add up, and Available wins. The rows without a result have too few fields, a word for a
  // number, a negative number, a header with no data line, and no output.
  const std::vector<Case> cases = {
      {header + "/dev/vda 263174212 47000000 52428800 48% /\n",
       std::tuple{52428800ull * 1024, 263174212ull * 1024, std::string("/")}},
      {header + "/dev/vdb 1000 10 2097152 1% /var/lib/machines\n",
       std::tuple{2097152ull * 1024, 1000ull * 1024, std::string("/var/lib/machines")}},
      // Five fields: no mount point column, the queried path stands in.
      {header + "tank 1000 10 990 1%\n", std::tuple{990ull * 1024, 1000ull * 1024, std::string("/queried")}},
      {header + "tank 1000 10\n", std::nullopt},
      {header + "tank lots 10 990 1% /\n", std::nullopt},
      {header + "tank 1000 10 -5 1% /\n", std::nullopt},
      {header, std::nullopt},
      {"", std::nullopt},
  };
  // The ASSERT makes the result and the expectation agree on whether there is a value, so past the
  // continue both can be dereferenced.
  for (const auto& c : cases) {
    auto d = parse_df_pk(c.out, "/queried");
    ASSERT_EQ(d.has_value(), c.want.has_value()) << c.out;
    if (!d) continue;
    EXPECT_EQ(d->free, std::get<0>(*c.want));
    EXPECT_EQ(d->total, std::get<1>(*c.want));
    EXPECT_EQ(d->mount, std::get<2>(*c.want));
  }
  // This computer's own disk measures.
  auto own = host_disk_free_total();
  // The figures of a real disk differ from one computer to the next, so only a non-zero total can
  // be demanded. Free space could rightly be zero.
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(own->total, 0u);
}

// The scan takes the folder to read as an argument, so a made-up tree stands in for /proc. Two
// kinds of process are told apart: an installer counts whenever it exists, while a package service
// that stays resident counts only when it is at work.
TEST(InstallerScan, FindsInstallersAndBusyPackageServices) {
  char tmpl[] = "/tmp/td-proc-XXXXXX";
  const fs::path proc = ::mkdtemp(tmpl);
  // Writes the two files a process has in /proc. In stat the state letter follows the name in
  // parentheses: process 42 becomes "42 (gnome-software) D 1 1 1".
  auto process = [&](const std::string& pid, const std::string& comm, char state) {
    fs::create_directories(proc / pid);
    write_file(proc / pid / "comm", comm + "\n");
    write_file(proc / pid / "stat", pid + " (" + comm + ") " + state + " 1 1 1\n");
  };
  process("1", "systemd", 'S');
  // The real /proc also holds entries that are not processes. This one has no comm or stat file,
  // so the scan has to pass over it without failing.
  fs::create_directories(proc / "self");
  EXPECT_EQ(installer_running(proc), std::nullopt);
  // Both of these services stay resident while idle. In state S, sleeping, they must not count, or
  // an installer would seem to be running for as long as the desktop is up.
  process("40", "packagekitd", 'S');
  process("41", "gnome-software", 'S');
  EXPECT_EQ(installer_running(proc), std::nullopt);
  // State D is an uninterruptible wait, usually for the disk, so the same program name now counts
  // as busy. The sleeping process 41 is still there, which shows that the state decides and not
  // the name.
  process("42", "gnome-software", 'D');
  EXPECT_EQ(installer_running(proc), "gnome-software");
  // Process 42 has to go first, or the next answer could still be its name.
  fs::remove_all(proc / "42");
  // The kernel keeps only the first 15 characters of a process name in comm, so this cut-off name
  // is the one the scan has to know. It counts even while sleeping, unlike the two services above.
  process("43", "unattended-upgr", 'S');
  EXPECT_EQ(installer_running(proc), "unattended-upgr");
  // A folder that cannot be listed reads as no installer running, not as an exception.
  EXPECT_EQ(installer_running(proc / "missing"), std::nullopt);
  fs::remove_all(proc);
}

TEST(ServiceSignature, MatchesCaseInsensitivelyAndNeverOnBlank) {
  const std::vector<std::string> code_server = {"alive", "expired"};
  struct Case {
    std::string answer;
    std::vector<std::string> signatures;
    bool match;
  };
  // An empty signature list accepts an answer with any content, even an error page, but a blank
  // answer matches nothing. The fifth row pins that order: blankness has to be ruled out before
  // the empty list is taken as a match. The EXPIRED row shows that case is ignored.
  for (const auto& c : std::vector<Case>{{"{\"status\":\"alive\"}", code_server, true},
                                         {"{\"status\":\"EXPIRED\"}", code_server, true},
                                         {"<html>not found</html>", code_server, false},
                                         {"404 anything", {}, true},
                                         {" \n\t", {}, false},
                                         {"", code_server, false}}) {
    EXPECT_EQ(signature_matches(c.answer, c.signatures), c.match) << c.answer;
  }
}

// Liveness asks whether something speaks HTTP on the port, not whether it is happy. The three
// outcomes matter to callers: a refusal is a firm no, whereas silence until the limit proves
// nothing.
TEST(CodeServerLiveness, AnyAnswerIsAliveARefusalIsNot) {
  const uint16_t answering = testing::free_port(), silent = testing::free_port(), closed = testing::free_port();
  // A 502 still is an HTTP response, so it has to count as alive. Treating it as dead would lead
  // to restarts of an editor that is running.
  TinyServer not_found(answering, 502, "bad gateway");
  TinyServer quiet(silent, 0, "", true);
  EXPECT_EQ(code_server_http_liveness_on(answering, 2s), HttpLiveness::alive);
  EXPECT_EQ(code_server_http_liveness_on(closed, 2s), HttpLiveness::not_alive);
  // This call waits out its whole limit, so the limit is kept short. The other two are settled as
  // soon as the answer or the refusal arrives, and 2 s is only their upper bound.
  EXPECT_EQ(code_server_http_liveness_on(silent, 300ms), HttpLiveness::inconclusive);
  // A head that came before the limit ran out is an answer, though its body never does.
  const uint16_t head_port = testing::free_port();
  TinyServer head_only(head_port, 200, "", false, true);
  EXPECT_EQ(code_server_http_liveness_on(head_port, 300ms), HttpLiveness::alive);
}

TEST(CodeServerLiveness, InconclusiveAsksTheMachineUnlessItsPlaneIsWedged) {
  // The plain forms read the program's runner, so the test latches that one and nothing stands in
  // for it: the fake helper and a silent code-server port, without a scripted machine's runner.
  testing::reset_workspace_state();
  testing::no_editor_extension();
  // Declared before the environment and the port, so it is destroyed after them, and also when an
  // ASSERT leaves the test early. The wedge latched further down lives in the program-wide runner
  // and would otherwise carry over into later tests.
  struct Reset {
    ~Reset() { testing::reset_workspace_state(); }
  } reset;
  testing::WorkspaceEnv env;
  const uint16_t port = testing::free_port();
  testing::ScopedCodeServerPort published(port);
  // Accepts connections and says nothing, so each HTTP check below ends as inconclusive and the
  // decision falls to the question asked of the machine.
  TinyServer quiet(port, 0, "", true);
  env.respond(std::string(testing::kRulePrelude) + "if on \"pgrep -f 'code-server'\"; then echo YES; fi\n");
  const auto limit = 300ms;
  // Counts the helper calls that mention pgrep. The comparison gives a bool, which adds 0 or 1.
  auto pgreps = [&] {
    size_t n = 0;
    for (const auto& c : env.helper_calls()) n += c.find("pgrep") != std::string::npos;
    return n;
  };

  // While the machine is booting, an inconclusive check is answered with a plain false and the
  // helper is not called at all, as the empty call list confirms.
  set_distro_boot_in_progress(true);
  EXPECT_EQ(code_server_alive(limit), false);
  set_distro_boot_in_progress(false);
  EXPECT_TRUE(env.helper_calls().empty());

  // Now the fallback runs: HTTP is inconclusive, pgrep is asked once and its YES makes the editor
  // alive.
  EXPECT_EQ(code_server_alive(limit), true);
  EXPECT_EQ(pgreps(), 1u);

  // Three timeouts in a row latch the runner as wedged. The ASSERT below guards the rest of the
  // test, which would prove nothing if the latch had not closed.
  for (int i = 0; i < 3; ++i) program_runner().note_timeout("test");
  ASSERT_TRUE(program_runner().wedged());
  auto wedged = code_server_alive(limit);
  // This tests whether there is a value, not whether the value is true. A wedged plane gives an
  // error, meaning "unknown", which has to stay distinct from the false returned during a boot.
  ASSERT_FALSE(wedged);
  EXPECT_EQ(wedged.error(), "code-server liveness unknown (HTTP inconclusive, wsl management plane wedged)");
  // This form has no way to say "unknown" to its caller, so the same situation comes out as false
  // here.
  EXPECT_FALSE(code_server_alive_pub(limit));
  // Still the single pgrep from before the wedge: neither of the last two calls sent a command to
  // a machine that does not answer.
  EXPECT_EQ(pgreps(), 1u);
}

// A reinstall is a heavy step, so it may follow only from a clear NO. An odd answer, an empty one
// and a failed command each have to end in an error that says nothing was reinstalled.
TEST(CodeServerInstall, NeverReinstallsOnAnAnswerItCannotRead) {
  struct Case {
    std::string rule;
    std::optional<std::string> error;  // none: success
  };
  // The second row puts a banner line before the YES and an empty line after it, as a login shell
  // may do, and the answer is still recognised. The last two rows give an unknown word and an
  // empty line, and both are quoted back in the error.
  const std::vector<Case> cases = {
      {"echo YES", std::nullopt},
      {"printf 'motd\\nYES\\n\\n'", std::nullopt},
      {"echo maybe", "could not tell whether code-server is installed (answer: \"maybe\"); not reinstalling"},
      {"echo", "could not tell whether code-server is installed (answer: \"\"); not reinstalling"},
  };
  // Each row gets a new machine and runner, so the call count below starts from zero.
  for (const auto& c : cases) {
    ScriptedMachine m;
    ManagementRunner& runner = testing::new_quiet_runner();
    m.rules("if on 'command -v code-server'; then " + c.rule + "; fi\n");
    auto r = ensure_code_server_installed(runner, m.waits());
    EXPECT_EQ(r.has_value(), !c.error) << c.rule;
    if (!r && c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
    // One call is the check itself. A reinstall would show up as a second one.
    EXPECT_EQ(m.calls().size(), 1u) << c.rule;
  }
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  // Here the command itself fails, which is a different error from an answer that cannot be read.
  m.rules("echo 'Read-only file system' >&2; exit 1\n");
  auto unanswered = ensure_code_server_installed(runner, m.waits());
  ASSERT_FALSE(unanswered);
  // Only the two ends of the message are pinned, since the middle holds the runner's own error
  // text.
  EXPECT_TRUE(unanswered.error().starts_with("the workspace did not answer the code-server check (")) << unanswered.error();
  EXPECT_TRUE(unanswered.error().ends_with("); not reinstalling")) << unanswered.error();
}

TEST(CodeServerInstall, InstallsOnlyAPackageTheManifestNamesProperly) {
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  testing::WikiStandIn wiki(m.env().root() / "wiki");
  fs::create_directories(m.env().appdata());
  write_file(m.env().appdata() / "wiki.json", nlohmann::json{{"base", wiki.base_url()}}.dump());
  testing::ScopedEnv ca("TD_TEST_CA_BUNDLE", wiki.ca_file().string());
  // Has to be switched on before the calls are made, because the last call's standard input is
  // read back at the end.
  m.env().capture_stdin();
  // The check answers NO, so each attempt below goes on to the install. The second rule answers
  // the install script with the path of the installed program, which is what success looks like.
  m.rules(
      "if on 'command -v code-server'; then echo NO; exit 0; fi\n"
      "if on 'dpkg -i'; then echo /usr/bin/code-server; exit 0; fi\n");
  const std::string manifest_path = "/api/v1/pages/tessaren/files/code-server-version.json";
  // 64 characters, the length of a SHA-256 digest in hexadecimal. One row below drops a character
  // to get 63.
  const std::string sha(64, 'a');
  const std::string url = wiki.base_url() + "/files/code-server.deb";

  // Nothing is fetched: nothing is installed.
  auto missing = ensure_code_server_installed(runner, m.waits());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "code-server install: the version manifest could not be fetched");

  struct Bad {
    nlohmann::json manifest;
    std::string line;
  };
  // The first two rows lack a field or give it the wrong type, so they are rejected as malformed
  // before any value is judged. In each of the other four exactly one check fails, and the log
  // line says which: a 63-character digest, a URL on another host over plain HTTP, a URL with a
  // quote and a space in it, and a version that is not purely numeric.
  for (const auto& bad : std::vector<Bad>{
           {{{"version", "4.96.4"}, {"deb_url", url}}, "code-server manifest malformed, ignoring: "},
           {{{"version", "4.96.4"}, {"deb_url", url}, {"sha256", 5}}, "code-server manifest malformed, ignoring: "},
           {{{"version", "4.96.4"}, {"deb_url", url}, {"sha256", sha.substr(1)}},
            "(ver_ok=true sha_ok=false url_ok=true)"},
           {{{"version", "4.96.4"}, {"deb_url", "http://127.0.0.1/x.deb"}, {"sha256", sha}},
            "(ver_ok=true sha_ok=true url_ok=false)"},
           {{{"version", "4.96.4"}, {"deb_url", url + "' x"}, {"sha256", sha}}, "(ver_ok=true sha_ok=true url_ok=false)"},
           {{{"version", "4.96-rc1"}, {"deb_url", url}, {"sha256", sha}}, "(ver_ok=false sha_ok=true url_ok=true)"},
       }) {
    wiki.put(manifest_path, bad.manifest.dump());
    // The log grows over the rounds and two rows expect the same line, so the search starts where
    // this round began. Otherwise the first row's line would satisfy the second.
    const size_t at = m.env().log().size();
    auto refused = ensure_code_server_installed(runner, m.waits());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "code-server install: the version manifest is not usable");
    EXPECT_NE(m.env().log().find(bad.line, at), std::string::npos) << bad.manifest.dump() << "\n" << m.env().log();
  }
  // Checked once for all the rounds: no refused manifest got as far as the install script.
  EXPECT_EQ(m.seen_with("dpkg -i"), 0u);

  wiki.put(manifest_path, nlohmann::json{{"version", "4.96.4"}, {"deb_url", url}, {"sha256", sha}}.dump());
  ASSERT_TRUE(ensure_code_server_installed(runner, m.waits()));
  EXPECT_NE(m.env().log().find("[machine] code-server install OK"), std::string::npos);
  // The URL and digest travel as data on standard input, never in the command.
  const auto calls = m.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().find("-d Velk-Workspace -u root -- bash -lc eval"), std::string::npos) << calls.back();
  EXPECT_EQ(calls.back().find(url), std::string::npos);
  // Calls are numbered from 1 here, so the size of the list names the last one. The script reads
  // the URL from the first line and the digest from the second, so their order is part of the
  // contract.
  EXPECT_EQ(m.env().helper_stdin(static_cast<int>(calls.size())), url + "\n" + sha + "\n");
  EXPECT_EQ(count_of(m.seen().back(), "sha256sum -c"), 1u);
  // The digest has to be verified before dpkg unpacks anything as root, so the order within the
  // script matters and not just the presence of both commands.
  EXPECT_LT(m.seen().back().find("sha256sum -c"), m.seen().back().find("dpkg -i"));
}

// systemd is PID 1 and the unit is new, but systemd never reports it active.
TEST(CodeServerStart, AUnitThatNeverComesUpIsAnError) {
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  // UNIT_CHANGED says that the unit file was rewritten, which is what leads to the reload, stop
  // and enable checked below. The state never gets past "activating", so the wait for it runs to
  // its end.
  m.rules(
      "if on 'ps -p 1'; then echo systemd; exit 0; fi\n"
      "if on 'UNIT_B64='; then echo UNIT_CHANGED; exit 0; fi\n"
      "if on 'command -v systemctl'; then echo YES; exit 0; fi\n"
      "if on 'systemctl is-active code-server.service'; then echo activating; exit 0; fi\n");
  auto r = start_code_server(runner, m.waits());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("code-server.service did not become active under systemd (systemd owns :{}, so no "
                                   "held child was started)",
                                   m.code_server_port()));
  const std::string log = m.env().log();
  EXPECT_NE(log.find("[machine] systemd code-server.service active=false"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("[machine] systemd is PID1: skipping held-child fallback (systemd owns :{})",
                                 m.code_server_port())),
            std::string::npos)
      << log;
  // The start gives up after eight questions. With 500 ms between them that is 3.5 s of waiting in
  // all.
  EXPECT_EQ(m.calls_with("systemctl is-active code-server.service"), 8u);
  EXPECT_EQ(m.calls_with("--bind-addr"), 0u);
  // When systemd is PID 1 its unit owns the port and Restart=always keeps retrying. A held child
  // beside it would compete for the same place, so the failure is reported and not papered over.
  EXPECT_FALSE(code_server_child().pid().has_value());
  // Seven waits between the eight probes; daemon-reload, stop and enable ran in order.
  const auto pauses = m.pauses();
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 500ms), 7);
  const auto seen = m.seen();
  // Gives the position of the first command that holds the text, or the size of the list if there
  // is none. On the left of EXPECT_LT a missing command therefore fails the check.
  auto index = [&](const std::string& text) {
    return std::find_if(seen.begin(), seen.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }) -
           seen.begin();
  };
  EXPECT_LT(index("systemctl daemon-reload"), index("systemctl stop code-server.service"));
  EXPECT_LT(index("systemctl stop code-server.service"), index("systemctl enable --now code-server.service"));
  // The alias went in before the unit was touched.
  EXPECT_LT(index("velk-host"), index("systemctl enable --now"));
}

// Unchanged, answering and active: the start is a handful of questions and no restart.
TEST(CodeServerStart, AnUntouchedActiveUnitIsLeftAlone) {
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  // The unit being active is not enough to leave it alone: the editor also has to answer on its
  // port, so a real server stands there.
  TinyServer editor(m.code_server_port(), 200, "{\"status\":\"alive\"}");
  m.rules(
      "if on 'ps -p 1'; then echo systemd; exit 0; fi\n"
      "if on 'UNIT_B64='; then echo UNIT_OK; exit 0; fi\n"
      "if on 'command -v systemctl'; then echo YES; exit 0; fi\n"
      "if on 'systemctl is-active code-server.service'; then echo active; exit 0; fi\n");
  ASSERT_TRUE(start_code_server(runner, m.waits()));
  EXPECT_NE(m.env().log().find("[machine] code-server already active + answering, leaving it alone (no restart, no "
                               "editor reload)"),
            std::string::npos);
  // Any of these three would restart the editor or disturb its unit, and the user would lose the
  // open editor session.
  EXPECT_EQ(m.seen_with("systemctl enable"), 0u);
  EXPECT_EQ(m.seen_with("systemctl daemon-reload"), 0u);
  EXPECT_EQ(m.seen_with("systemctl stop"), 0u);
  // The socket folder's preparation is one of them.
  EXPECT_EQ(m.seen_with("TD_EDITOR_UID="), 1u);
  // An exact budget, since each command costs time at every start. A new question on this path
  // breaks the count, and the list printed below shows which commands there are.
  EXPECT_EQ(m.calls().size(), 8u);
  std::printf("[ figures  ] untouched-unit start: %zu workspace commands:\n", m.calls().size());
  for (const auto& s : m.seen()) {
    // A decoded script shows its first line, a plain command its arguments.
    const size_t nl = s.find('\n');
    // Takes what lies between the first and the second newline. Without a second newline the find
    // gives npos, the length becomes huge and substr cuts it at the end of the text.
    const std::string shown = nl == std::string::npos ? s : s.substr(nl + 1, s.find('\n', nl + 1) - nl - 1);
    std::printf("               %s\n", shown.substr(0, 100).c_str());
  }
  // The whole list is compared, so this also proves that there was no other wait.
  EXPECT_EQ(m.pauses(), std::vector<std::chrono::milliseconds>{2000ms});
}

// A machine without systemd: stopped once so that it boots with systemd, then the editor is held.
TEST(CodeServerStart, WithoutSystemdTheEditorIsHeldAndKeptUntilItExits) {
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  // PID 1 stays "init" even after the stop, so the fallback has to take over. The last rule stands
  // for the editor: exec turns the helper into a long sleep under the same process number, so the
  // held child stays alive until it is killed.
  m.rules(
      "if on 'ps -p 1'; then echo init; exit 0; fi\n"
      "if on 'UNIT_B64='; then echo UNIT_OK; exit 0; fi\n"
      "if on 'command -v systemctl'; then echo YES; exit 0; fi\n"
      "if on 'is-system-running'; then echo offline; exit 0; fi\n"
      "if on '--socket-mode'; then exec sleep 300; fi\n");
  ASSERT_TRUE(start_code_server(runner, m.waits()));
  // The machine is stopped once to give systemd a chance to come up. Repeating it at each start
  // would throw out whatever else runs in the machine.
  EXPECT_EQ(m.calls_with("--terminate Velk-Workspace"), 1u);
  // After the stop, systemd is asked ten times whether it is up, and each answer is "offline". The
  // wait is bounded, so a machine that never gets systemd still ends up with a held editor.
  EXPECT_EQ(m.seen_with("is-system-running"), 10u);
  const std::string log = m.env().log();
  EXPECT_NE(log.find("[machine] post-terminate PID1='init' systemd_pid1=false"), std::string::npos) << log;
  EXPECT_NE(log.find("[machine] systemd not PID1 (got 'init'), code-server stays TD-held this session, systemd takes "
                     "over after next workspace machine start"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("[machine] code-server started as TD-held child on 127.0.0.1:{}",
                                 m.code_server_port())),
            std::string::npos);
  // The held child logs its own call once it runs.
  // On its socket: the editor port is the program's front.
  const std::string held =
      "-d Velk-Workspace -u velk -- env HOME=/home/velk code-server --socket "
      "/run/velk-editor/code-server/code-server.sock --socket-mode 660 --auth none --disable-telemetry "
      "--disable-update-check /home/velk";
  EXPECT_TRUE(eventually([&] { return m.calls_with(held) == 1; }));
  auto pid = code_server_child().pid();
  ASSERT_TRUE(pid.has_value());

  // Still running: left alone (no stray kill, no second start).
  const size_t kills = m.seen_with("pkill -f 'code-server'");
  ASSERT_TRUE(start_code_server(runner, m.waits()));
  EXPECT_EQ(code_server_child().pid(), pid);
  EXPECT_EQ(m.seen_with("pkill -f 'code-server'"), kills);

  // Exited: replaced after the strays are killed.
  ::kill(*pid, SIGKILL);
  // The start decides by whether the child is still running. The signal takes effect a moment
  // later, and a start made before the exit is noticed would leave the dead child in place.
  ASSERT_TRUE(eventually([&] { return !code_server_child().running(); }));
  ASSERT_TRUE(start_code_server(runner, m.waits()));
  // One more kill than before: strays are cleared once per replacement, so an old editor cannot
  // hold on to the socket that the new one needs.
  EXPECT_EQ(m.seen_with("pkill -f 'code-server'"), kills + 1);
  auto replaced = code_server_child().pid();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced, pid);

  // The relay's start does not touch the editor; ending the held children leaves it too.
  ASSERT_TRUE(start_relay_held(runner, m.waits()));
  EXPECT_EQ(m.seen_with("NAME='velk-relay'"), 0u);  // systemd is not PID 1: no unit is written
  EXPECT_TRUE(eventually([&] {
    return m.calls_with("-d Velk-Workspace -u velk -- bash -lc cd \"$HOME\" || exit 1; exec velk-bridge-cli serve > "
                        "/tmp/velk-bridge-cli-relay.log 2>&1") == 1;
  }));
  auto relay = relay_child().pid();
  ASSERT_TRUE(relay.has_value());
  // Ends the relay but spares the editor, whose process number is unchanged below. That is why the
  // test clears the editor's child itself at the end, or its long sleep would be left running.
  end_held_children();
  EXPECT_FALSE(relay_child().pid().has_value());
  EXPECT_TRUE(testing::process_gone(*relay));
  EXPECT_EQ(code_server_child().pid(), replaced);
  code_server_child().clear();
  EXPECT_TRUE(testing::process_gone(*replaced));
}

// A PID 1 question that goes unanswered never stops the machine.
TEST(CodeServerStart, AnUnansweredQuestionNeverStopsTheMachine) {
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  // The question fails with an error, which is not the same as an answer other than systemd. Only
  // a real answer may lead to stopping the machine, since a busy one could have work in progress.
  m.rules(
      "if on 'ps -p 1'; then echo 'machine busy' >&2; exit 1; fi\n"
      "if on 'UNIT_B64='; then echo UNIT_OK; exit 0; fi\n"
      "if on 'command -v systemctl'; then echo YES; exit 0; fi\n"
      "if on '--bind-addr'; then exec sleep 300; fi\n");
  ASSERT_TRUE(start_code_server(runner, m.waits()));
  EXPECT_EQ(m.calls_with("--terminate"), 0u);
  EXPECT_NE(m.env().log().find("[machine] systemd code-server setup failed (could not ask the workspace for its PID 1 "),
            std::string::npos)
      << m.env().log();
  // The systemd path is abandoned, yet the start succeeds, because the editor is held as a child
  // instead.
  EXPECT_TRUE(code_server_child().pid().has_value());
}

TEST(Snapreel, AFailedRegistryInstallStopsBeforeAnyUnitOrChild) {
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  // The first matching rule ends the helper, so a command that holds both texts is answered as an
  // install and not as a check.
  m.rules(
      "if on 'velk-wiki pkg install velk/velk-snapreel'; then echo FAILED; exit 0; fi\n"
      "if on 'command -v velk-snapreel'; then echo NO; exit 0; fi\n");
  auto r = ensure_snapreel(runner, m.waits());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "velk-snapreel registry install failed: FAILED");
  EXPECT_NE(m.env().log().find("[machine] velk-snapreel not installed, velk-wiki pkg install velk/velk-snapreel…"),
            std::string::npos);
  // The PID 1 question opens the service start, so its absence shows that the failed install ended
  // the work before any unit was considered.
  EXPECT_EQ(m.seen_with("ps -p 1"), 0u);
  EXPECT_FALSE(snapreel_child().pid().has_value());
}

// The install's refusal is told apart by its code, not its words: the breaker's hold after a command
// that timed out reads as the install timing out, any other refusal as the install failing.
TEST(Snapreel, ARefusedRegistryInstallSaysWhetherItTimedOut) {
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  m.rules("if on 'command -v velk-snapreel'; then echo NO; exit 0; fi\n");
  // The breaker keeps time on the clock of the runner the machine's commands go through.
  const uint64_t now = testing::skipping_clock().unix_ms() / 1000;
  // The breaker counts in seconds, hence the division by 1000 above. Reporting a timeout at the
  // clock's present time makes it hold back the next command.
  distro_exec_timed_out_at("an earlier command", now);
  auto held = ensure_snapreel(runner, m.waits());
  // The breaker is closed right after the call and before the assertions. A failing ASSERT leaves
  // the test at once, and the hold would then reach later tests.
  distro_exec_answered_at(now);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "velk-snapreel registry install timed out");

  // This flag is global too, so it is cleared before anything is asserted. The refusal it causes
  // is not a timeout, so its own text is passed on after "failed:".
  set_disk_maintenance(true);
  auto reclaiming = ensure_snapreel(runner, m.waits());
  set_disk_maintenance(false);
  ASSERT_FALSE(reclaiming);
  EXPECT_EQ(reclaiming.error(),
            "velk-snapreel registry install failed: Tessaren is reclaiming disk space: the workspace stays stopped "
            "until it finishes (not starting 'wsl -d')");
  // Neither refusal let the install command reach the machine.
  EXPECT_EQ(m.seen_with("velk-wiki pkg install"), 0u);
  EXPECT_FALSE(snapreel_child().pid().has_value());
}

TEST(ApiKeyFiles, TheKeyTravelsOnStandardInputOnly) {
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  m.env().capture_stdin();
  m.rules("echo PERSIST_OK\n");
  // The key is given with blanks and a newline around it, and the machine receives exactly
  // "tok-1". A stray newline would otherwise become part of the stored key.
  ASSERT_TRUE(ensure_api_key_persistence(runner, std::string("  tok-1\n")));
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.env().helper_stdin(1), "tok-1");
  // The scripts as the machine sees them hold no key. WITH_KEY only says that one is waiting on
  // standard input.
  EXPECT_EQ(m.seen_with("tok-1"), 0u);
  EXPECT_NE(m.seen().front().find("WITH_KEY='1'"), std::string::npos);
  const std::string log = m.env().log();
  // The log is held to the same rule as the command line: it names the files written, in angle
  // brackets, and shows neither the script nor the key.
  EXPECT_EQ(log.find("tok-1"), std::string::npos);
  EXPECT_NE(log.find("-u root -- bash -lc <write /home/velk/.velk/api-key + /run/velk/api-key + "
                     "/etc/tmpfiles.d/velk-api-key.conf>"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("persistent copy + fresh token written to both layers)"), std::string::npos);

  // Blank: the folders and the rule only, through the ordinary root command.
  ASSERT_TRUE(ensure_api_key_persistence(runner, std::string(" \t")));
  EXPECT_NE(m.seen().back().find("WITH_KEY='0'"), std::string::npos);
  EXPECT_NE(m.env().log().find("persistent copy; no token yet)"), std::string::npos);
  // No key at all is treated like a blank one and also succeeds.
  ASSERT_TRUE(ensure_api_key_persistence(runner, std::nullopt));

  // The script has to finish with its agreed word. Anything else is an error even when the command
  // itself succeeded, because it may have stopped halfway.
  m.rules("echo half-done\n");
  auto odd = ensure_api_key_persistence(runner, std::string("tok-1"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "api-key persistence unexpected output: half-done");

  // A stopped machine is never started for a sign-in or a sign-out.
  const size_t before = m.calls().size();
  m.rules("if on '-l -v'; then printf '  NAME              STATE           VERSION\\n* Velk-Workspace    Stopped         "
          "2\\n'; fi\n");
  // Both act on the listed state, "Stopped". Running any command in a stopped machine would start
  // it, so the new key is left for the next start to deliver.
  refresh_api_key_on_login(runner, "tok-9");
  clear_api_key_on_logout();
  EXPECT_NE(m.env().log().find("[auth] workspace not running, login token propagates on next start"),
            std::string::npos);
  EXPECT_EQ(m.calls_with("-d Velk-Workspace"), before);
  EXPECT_EQ(m.env().log().find("tok-9"), std::string::npos);
}

// One round of the write check: how the machine and the disk answer, and what the user is told as
// a result.
struct WedgeCase {
  std::string name;
  std::string probe_rule;                  // how the write probe answers
  std::optional<uint64_t> free_mb;         // none: the disk cannot be measured
  std::vector<std::string> others;         // other machines listed as running
  std::optional<std::string> error;        // none: success
  std::vector<std::string> lines;          // the step lines, in order
  // How many probe commands were sent. A failed probe is tried a second time before it is
  // believed, so this is 1 on success and 2 otherwise.
  size_t probes;
};

TEST(WriteCheck, TellsBusyFullAndWedgedApart) {
  const std::string no_room =
      "The disk holding /var/lib/machines is almost full (2047 MB free), so the workspace cannot save files. Free up "
      "some space, then restart the workspace.";
  const std::string not_restarted =
      "The workspace cannot write files and the workspace machine could not be restarted. Restart this computer to "
      "clear it.";
  const std::string restarting =
      "  ⚠ the workspace cannot write files although the disk has room: restarting the workspace machine once to clear "
      "it";
  // A good probe prints both "ok" and "pw", so "ok" alone in the second row counts as a failure.
  // 2047 MB free is reported as almost full while 2048 MB counts as room, which puts the limit
  // between them. The third row varies the case of the message to show that it does not matter. A
  // disk that cannot be measured is treated as having room, as in the last row.
  const std::vector<WedgeCase> cases = {
      {"writes", "printf 'ok\\npw\\n'", 2047, {}, std::nullopt, {}, 1},
      {"no work user, disk full", "echo ok", 2047, {}, no_room,
       {"  ✗ the workspace cannot write files: the disk holding /var/lib/machines is almost full (2047 MB free). Free "
        "up some space, then restart the workspace."},
       2},
      {"read-only, room, one other machine", "echo 'mktemp: Read-Only File System' >&2; exit 1", 2048, {"Other"},
       not_restarted,
       {restarting, "  · NOT restarting the workspace: other machines are listed as running (Other)."}, 2},
      {"no space, unmeasured disk, two others", "echo 'No space left on device' >&2; exit 1", std::nullopt,
       {"Alpha", "Beta"}, not_restarted,
       {restarting, "  · NOT restarting the workspace: other machines are listed as running (Alpha, Beta)."}, 2},
  };
  for (const auto& c : cases) {
    ScriptedMachine m;
    ManagementRunner& runner = testing::new_quiet_runner();
    // Builds the listing as one shell string: the quote opened here is closed in the rule below,
    // after the other machines' lines have been added.
    std::string list = "printf '  NAME              STATE           VERSION\\n* Velk-Workspace    Running         2\\n";
    for (const auto& o : c.others) list += "  " + o + "    Running         2\\n";
    m.rules("if on '.td-io-probe'; then " + c.probe_rule + "; exit 0; fi\nif on '-l -v'; then " + list + "'; fi\n");
    const HostDisk disk{[&]() -> std::optional<DiskSpace> {
      if (!c.free_mb) return std::nullopt;
      // The extra 1000 bytes show that the megabytes are rounded down: 2047 MB and a bit is still
      // reported as 2047. The total is 1 TiB.
      return DiskSpace{"/var/lib/machines", *c.free_mb * 1024 * 1024 + 1000, 1ull << 40};
    }};
    std::vector<std::string> lines;
    auto r = heal_io_wedge(runner, m.waits(), [&](const std::string& l) { lines.push_back(l); }, disk);
    EXPECT_EQ(r.has_value(), !c.error) << c.name;
    if (!r && c.error) {
      EXPECT_EQ(r.error().text, *c.error) << c.name;
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(m.seen_with(".td-io-probe"), c.probes) << c.name;
    // That command would stop the other machines too, along with any work in them, so it is ruled
    // out in each round.
    EXPECT_EQ(m.calls_with("--shutdown"), 0u) << c.name;
    // The names that held up the restart are remembered, and the list is empty in the rounds where
    // no restart was put off.
    EXPECT_EQ(restart_deferred_for(), c.others) << c.name;
  }
}

TEST(WriteCheck, AMachineThatNeverAnswersIsBusyNotWedged) {
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  // The failure text names neither a read-only file system nor a lack of space, so it says nothing
  // about the disk and the check can only wait.
  m.rules("if on '.td-io-probe'; then echo 'some unrelated failure' >&2; exit 1; fi\n");
  std::vector<std::string> lines;
  // Busy is told before the disk is measured: this computer's measure is never read.
  ASSERT_TRUE(heal_io_wedge(runner, m.waits(), [&](const std::string& l) { lines.push_back(l); }, HostDisk{}));
  EXPECT_EQ(lines, std::vector<std::string>{"  · the workspace is busy and did not answer the write check; carrying on "
                                            "(this is not a disk problem)"});
  EXPECT_NE(m.env().log().find("[machine] write check got no answer for 90 s (workspace busy); not treating it as a "
                               "disk wedge"),
            std::string::npos);
  // A first probe, then one 10 s after each until 90 s have passed since the first answered; each
  // probe is two attempts 2 s apart, so eight more probes fit.
  EXPECT_EQ(m.seen_with(".td-io-probe"), 18u);
  // Each later probe costs 10 s of waiting before it and 2 s between its two attempts. Seven of
  // them reach 84 s, still under 90, so an eighth starts and ends at 96 s. That gives eight long
  // pauses, and nine short ones with the first probe's.
  const auto pauses = m.pauses();
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 10000ms), 8);
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 2000ms), 9);
}

struct DiagnosisCase {
  std::string inside;   // the in-workspace probe's output
  std::string count;    // rule for the listener count
  std::string holder;   // the port holder script's output
  std::string want;     // the diagnosis, "{p}" for the port
};

TEST(ServiceSignature, DiagnosesWhoHoldsThePort) {
  // The rows follow the order of the questions. A count that is missing, not a number or too large
  // to hold is inconclusive, and zero means that nothing listens. With a listener, the holder's
  // name and the inside answer decide: a known holder that gives no answer is still starting,
  // while a known holder with a wrong answer such as "nope" is another app.
  const std::vector<DiagnosisCase> cases = {
      {"", "echo", "", "svc: could not read the workspace's listening ports, so the check is inconclusive"},
      {"", "echo -", "", "svc: could not read the workspace's listening ports, so the check is inconclusive"},
      {"", "echo 99999999999", "", "svc: could not read the workspace's listening ports, so the check is inconclusive"},
      {"", "echo 0", "", "svc: nothing is listening on port {p} inside the workspace yet"},
      // The runner's error is cut to its first 160 characters.
      {"", "echo 'busy' >&2; exit 1", "",
       "svc: could not run a command inside the workspace (tessaren-workspace [\"-d\", \"Velk-Workspace\", \"-u\", "
       "\"velk\", \"--\", \"setsid\", \"bash\", \"-lc\", \"cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | grep -ciE "
       "':{h} [0-9A-); it may still be booting"},
      {"", "echo 1", "node (pid 12)",
       "svc: node (pid 12) holds port {p} but /health did not answer the signature yet (no answer from inside the "
       "workspace); still starting"},
      {"<html>\"hi\"</html>", "echo 1", "UNKNOWN",
       "svc: port {p} is bound inside the workspace but the holder could not be identified (inside the workspace it "
       "answered \"<html>\\\"hi\\\"</html>\")"},
      {"nope", "echo 2", "python3 (pid 9)",
       "svc: port {p} is held by python3 (pid 9): not the expected svc service. The container's unit parked cleanly "
       "(Restart=on-failure); free the port or move the other app, then re-run this step."},
  };
  for (const auto& c : cases) {
    ScriptedMachine m;
    const uint16_t port = testing::free_port();
    auto fill = [&](std::string text) {
      // Puts this round's port into the expected text in both forms, decimal and hexadecimal. The
      // inner loop ends because neither value contains its own placeholder.
      for (auto [key, value] : {std::pair{std::string("{p}"), std::to_string(port)}, {"{h}", port_hex(port)}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
      }
      return text;
    };
    // One rule for each question: the request made inside the machine, the listener count and the
    // search for the holder. The inside answer is placed between single quotes, so a row must not
    // contain one.
    m.rules("if on 'timeout 4 curl'; then printf '%s' '" + c.inside + "'; exit 0; fi\n"
            "if on 'grep -ciE'; then " + c.count + "; exit 0; fi\n"
            "if on 'echo UNKNOWN'; then echo '" + (c.holder.empty() ? "UNKNOWN" : c.holder) + "'; exit 0; fi\n");
    // Nothing listens on this fresh port on the test computer, so the direct request fails and the
    // diagnosis has to go through the machine.
    auto r = assert_service_signature(m.waits(), "svc", port, "/health", {"alive"});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), fill(c.want));
  }

  // Answering with the signature from this computer: nothing is asked of the machine.
  ScriptedMachine m;
  const uint16_t port = testing::free_port();
  TinyServer editor(port, 200, "{\"status\":\"EXPIRED\"}");
  EXPECT_TRUE(assert_service_signature(m.waits(), "code-server", port, "/healthz", {"alive", "expired"}));
  EXPECT_EQ(m.calls().size(), 0u);
}

// The two settings programs run for real on this computer, in a private home.
class SettingsPrograms : public ::testing::Test {
 protected:
  // The folder is created but the settings file is not, so each test decides whether the program
  // finds none, a broken one or a valid one.
  void SetUp() override {
    char tmpl[] = "/tmp/td-settings-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(settings().parent_path());
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path settings() const { return home_ / ".local/share/code-server/User/settings.json"; }
  // Feeds the program to Python on standard input, the meaning of "-", and passes the patch in the
  // environment as base64, so its quotes and braces need no escaping. HOME points at the private
  // folder, which keeps the real user's settings out of reach. A failed run is recorded as a test
  // failure and gives an empty string.
  std::string run(std::string_view program, const std::string& patch = "") {
    base::ChildLaunch launch;
    launch.argv = {"/usr/bin/python3", "-"};
    launch.stdin_data = std::string(program);
    launch.env = {{"HOME", home_.string()}, {"TD_SETTINGS_PATCH", base::base64_encode(patch)}};
    auto r = base::run(launch, 30s);
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
    return r ? r->out : "";
  }
  fs::path home_;
};

}  // namespace
}  // namespace td::workspace

#include "workspace/code_server/scripts.h"
#include "workspace/routes/scripts.h"

namespace td::workspace {
namespace {

// The program may add settings but never overrule the user. It is run against no file, a broken
// file, a file with the user's own choices and then its own result.
TEST_F(SettingsPrograms, LeanDefaultsGoInOnlyWhereTheUserSetNothing) {
  fs::remove(settings());
  EXPECT_EQ(run(scripts::lean_settings()), "lean: no settings yet\n");
  write_file(settings(), "{ not json");
  EXPECT_EQ(run(scripts::lean_settings()), "lean: settings.json unreadable, left alone\n");
  // A file that cannot be parsed may be one the user is in the middle of editing, so it has to
  // stay byte for byte as it was.
  EXPECT_EQ(testing::read_file(settings()), "{ not json");

  // The user's values sit at both levels the program works on: a plain setting and one entry
  // inside the exclude map.
  write_file(settings(), R"({"workbench.tips.enabled": true, "files.watcherExclude": {"**/.git/objects/**": false}})");
  const std::string out = run(scripts::lean_settings());
  EXPECT_TRUE(out.starts_with("lean: set chat.disableAIFeatures, **/.local/**, ")) << out;
  auto doc = nlohmann::json::parse(testing::read_file(settings()));
  EXPECT_EQ(doc["workbench.tips.enabled"], true);
  EXPECT_EQ(doc["chat.disableAIFeatures"], true);
  EXPECT_EQ(doc["files.watcherExclude"]["**/.git/objects/**"], false);
  // The user's own entry plus 13 added ones. The map is filled up entry by entry and not replaced,
  // so the user's false above survives.
  EXPECT_EQ(doc["files.watcherExclude"].size(), 14u);
  // A second run finds nothing to add, so the program can be run at each start.
  EXPECT_EQ(run(scripts::lean_settings()), "lean: set nothing (already lean)\n");
}

TEST_F(SettingsPrograms, MergeKeepsAnUnreadableFileAsideAndReportsWhatChanged) {
  write_file(settings(), "{\"a\": 1, trailing garbage");
  const std::string out = run(scripts::vscode_settings_merge(), R"({"a":1,"b":{"c":2}})");
  // The broken text already contained "a": 1, yet "a" is reported as changed. An unreadable file
  // counts as empty, so the whole patch is new and the result has two keys.
  EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(R"({"changed":{"a":1,"b":{"c":2}},"total_keys":2})"));
  EXPECT_EQ(testing::read_file(settings().string() + ".bak"), "{\"a\": 1, trailing garbage");
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(settings())), nlohmann::json::parse(R"({"a":1,"b":{"c":2}})"));

  // "a" has the same value as before and is left out of the report. "b" is replaced whole, so its
  // "c" is gone afterwards: the merge works on top-level keys only. The total of three is a, b and
  // e.
  const std::string again = run(scripts::vscode_settings_merge(), R"({"a":1,"b":{"d":3},"e":"x"})");
  EXPECT_EQ(nlohmann::json::parse(again),
            nlohmann::json::parse(R"({"changed":{"b":{"d":3},"e":"x"},"total_keys":3})"));
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(settings()))["b"], nlohmann::json::parse(R"({"d":3})"));
  // No temporary file is left beside the settings.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(settings().parent_path())) ++files;
  // The two are settings.json and the .bak copy from the first run.
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace td::workspace
