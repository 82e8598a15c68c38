// The workspace services against the real root helper and the cached test image, whose
// code-server is the real one: the narrated boot with nothing injected, code-server's unit path,
// the API key files across a restart, the relay and the viewer (with a squatter on the viewer's
// port and a failing registry), the install of code-server from an HTTPS wiki stand-in, the end of
// a dropped held child and the write check. The machine name is the host's one: these run only from
// the ctest entry that holds the workspace machine lock, and never touch a Velk-Workspace that is
// not the test image's.

#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/clock.h"
#include "base/text.h"
#include "fake_tools.h"
#include "image_server.h"
#include "net/http_client.h"
#include "real_machine.h"
#include "wiki_standin.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "workspace/code_server/code_server_service.h"
#include "workspace/runtime/health_watch.h"
#include "workspace/code_server/lean_workspace.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image/image_source.h"
#include "workspace/image/workspace_import.h"
#include "workspace/network/loopback_probe.h"
#include "workspace/image/boot_readiness.h"
#include "workspace/runtime/boot_sequence.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/runtime/workspace_stats.h"
#include "workspace/stats/disk_watch.h"
#include "workspace/stats/host_disk.h"
#include "workspace/stats/installer_scan.h"
#include "workspace/stats/linux_stats.h"
#include "workspace/services/api_key_files.h"
#include "workspace/services/held_children.h"
#include "workspace/services/service_signature.h"
#include "core/workspace/exec/service_timing.h"
#include "workspace/services/velk_services.h"
#include "workspace/services/workspace_relay.h"
#include "workspace/runtime/write_check.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::as_root;
using testing::logged_boot;
using testing::as_velk;
using testing::count_of;
using testing::kTestMarker;
using testing::kTree;
using testing::run_argv;
using testing::ScopedEnv;
using testing::settle;
namespace fs = std::filesystem;

// Adds nothing to RealMachine; it gives these tests their group name. They work on one machine
// whose state carries over, so every test but the first begins with ensure_booted(), and a test
// that breaks something restores it or leaves the next to start what it needs.
class RealServices : public testing::RealMachine {};

// Runs the full boot twice. The first run must import, start and verify the machine, and store the
// session key; the second must find it current and leave code-server running. This test does not
// call ensure_booted(), because the boot itself is what it measures.
TEST_F(RealServices, TheBootCompletesWithTheRealServicesAndARerunLeavesThemAlone) {
  fs::create_directories(env().appdata());
  // Written before the boot, which picks the key up from here. The newline must not reach the
  // machine, as the comparison of the two stored copies shows.
  testing::write_file(env().appdata() / "tessaren-session.txt", "tok-1\n");

  std::string out;
  const auto started = std::chrono::steady_clock::now();
  auto first = logged_boot(out);
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(first) << first.error() << "\n" << out << "\n" << env().log();
  std::printf("[ figures  ] logged boot from nothing (import, boot, real code-server, verification): %.1f s\n", secs);
  // These lines are searched for one by one, so other output may come between them, and a failure
  // names the line that is missing.
  for (const std::string line : {"  ✓ alias ready\n", "  ✓ code-server start issued\n",
                                 "  ✓ api-key persistence ensured (boot-proof)\n",
                                 "✓ Workspace verified end-to-end. Step is genuinely complete.\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << " missing in:\n" << out;
  }
  EXPECT_TRUE(first->container_running);

  auto version = as_velk("code-server --version");
  ASSERT_TRUE(version) << version.error();
  // The space after the version is part of the check: 4.96.40 would not pass.
  EXPECT_TRUE(version->starts_with("4.96.4 ")) << *version;

  // The key in both layers, with their owners and modes; never in the log.
  EXPECT_EQ(as_root("stat -c '%a %U:%G' /home/velk/.velk/api-key /run/velk/api-key /run/velk").value_or(""),
            "600 velk:velk\n640 root:velk\n750 root:velk\n");
  // The echo puts a line break between the two files. Since the result is "tok-1\ntok-1" with
  // nothing after it, neither copy ends in a newline.
  EXPECT_EQ(as_root("cat /home/velk/.velk/api-key; echo; cat /run/velk/api-key").value_or(""), "tok-1\ntok-1");
  EXPECT_EQ(env().log().find("tok-1"), std::string::npos);

  // Emptied so that a failure of the second boot prints its own output and not the first one's.
  out.clear();
  const auto again_started = std::chrono::steady_clock::now();
  auto again = logged_boot(out);
  const auto again_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - again_started).count();
  ASSERT_TRUE(again) << again.error() << "\n" << out;
  std::printf("[ figures  ] logged boot of the running, current machine: %.1f s\n", again_secs);
  EXPECT_NE(env().log().find("[machine] code-server already active + answering, leaving it alone (no restart, no "
                             "editor reload)"),
            std::string::npos)
      << env().log();
  // grep prints every matching line, so this exact answer also shows that the second boot did not
  // add the alias again.
  EXPECT_EQ(as_root("grep velk-host /etc/hosts").value_or(""), "127.0.0.1 velk-host\n");
  EXPECT_EQ(env().log().find("tok-1"), std::string::npos);
}

TEST_F(RealServices, CodeServerStartWritesAndEnablesAMissingUnit) {
  ensure_booted();
  // Removing the file is not enough: systemd keeps the unit in memory until daemon-reload, and the
  // start below has to find it really missing.
  ASSERT_TRUE(as_root("systemctl disable --now code-server.service && rm /etc/systemd/system/code-server.service && "
                      "systemctl daemon-reload"));
  // The HTTP check and the general one must agree that code-server is down before the start is
  // tried, or the test would prove nothing.
  EXPECT_EQ(code_server_http_liveness(kHttpProbeLimit), HttpLiveness::not_alive);
  EXPECT_EQ(code_server_alive(kHttpProbeLimit), false);

  // The log grows over the whole test, so each step remembers where it began and searches from
  // there.
  const size_t log_at = env().log().size();
  auto started = start_code_server(testing::machine_runner(), testing::system_waits());
  ASSERT_TRUE(started) << started.error() << "\n" << env().log().substr(log_at);
  const std::string log = env().log().substr(log_at);
  EXPECT_NE(log.find("[cmd] $ "), std::string::npos) << log;
  EXPECT_NE(log.find("[machine] systemd code-server.service active=true"), std::string::npos) << log;
  EXPECT_NE(log.find("[machine] code-server managed by systemd, no TD-held child"), std::string::npos) << log;
  // Compares the whole file, not a part of it, with the text generated for port 7380, so any drift
  // between the generator and what the machine holds shows up here.
  EXPECT_EQ(as_root("cat /etc/systemd/system/code-server.service").value_or(""), code_server_unit_text(7380));
  EXPECT_EQ(settle("systemctl is-enabled code-server.service", "enabled"), "enabled");
  // systemd owns the process in this case, so the slot for a child held by this process must stay
  // empty.
  EXPECT_FALSE(code_server_child().pid().has_value());

  // Up and answering: a restart through systemd brings it back.
  std::string answered;
  // An active unit may not be listening yet. This polls up to 80 times at 250 ms, about 20 s plus
  // the time of the probes, and the check after it decides.
  for (int i = 0; i < 80 && code_server_http_liveness(kHttpProbeLimit) != HttpLiveness::alive; ++i) std::this_thread::sleep_for(250ms);
  EXPECT_EQ(code_server_http_liveness(kHttpProbeLimit), HttpLiveness::alive);
  // Either status word identifies code-server here: "expired" is accepted beside "alive".
  EXPECT_TRUE(assert_service_signature(testing::system_waits(), "code-server", 7380, "/healthz", {"alive", "expired"}));
  EXPECT_NE(as_root("cat /etc/wsl.conf").value_or("").find("[boot]\nsystemd=true\n"), std::string::npos);

  // Untouched, active and answering: the start asks and leaves it be.
  const size_t again_at = env().log().size();
  const auto untouched = std::chrono::steady_clock::now();
  // Nothing was changed since the last start, so this call must take the path that leaves the unit
  // alone; the log line checked below tells that path from a restart.
  ASSERT_TRUE(start_code_server(testing::machine_runner(), testing::system_waits()));
  std::printf("[ figures  ] untouched-unit start: %.2f s (2 s of it the settle wait)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - untouched).count());
  EXPECT_NE(env().log().find("[machine] code-server already active + answering, leaving it alone", again_at),
            std::string::npos);

  ASSERT_TRUE(restart_code_server(testing::machine_runner(), testing::system_waits()));
  EXPECT_EQ(settle("systemctl is-active code-server.service", "active"), "active");

  // The lean defaults: nothing without settings, then only what the user has not set.
  ASSERT_TRUE(as_velk("rm -f ~/.local/share/code-server/User/settings.json"));
  size_t lean_at = env().log().size();
  ensure_lean_workspace();
  EXPECT_NE(env().log().find("[lean] editor settings: lean: no settings yet", lean_at), std::string::npos)
      << env().log().substr(lean_at);
  // Sets one value as a user would. The second lean run has to add its defaults around it, and the
  // two parses at the end check one added entry and the one kept.
  ASSERT_TRUE(as_velk("mkdir -p ~/.local/share/code-server/User && echo '{\"workbench.tips.enabled\": true}' > "
                      "~/.local/share/code-server/User/settings.json"));
  lean_at = env().log().size();
  ensure_lean_workspace();
  // The list in this line names what was added, so it shows that the step merged into the existing
  // file and did not skip it.
  EXPECT_NE(env().log().find("[lean] editor settings: lean: set chat.disableAIFeatures, **/.local/**, ", lean_at),
            std::string::npos)
      << env().log().substr(lean_at);
  auto lean = as_velk("cat ~/.local/share/code-server/User/settings.json");
  ASSERT_TRUE(lean);
  EXPECT_EQ(nlohmann::json::parse(*lean)["files.watcherExclude"]["**/.kimi/**"], true);
  EXPECT_EQ(nlohmann::json::parse(*lean)["workbench.tips.enabled"], true);
}

// Follows the key through its life: stored, brought back after a restart, left alone by a blank
// key, and removed at sign-out. The token differs from the boot test's, so a leftover from there
// cannot pass for this one.
TEST_F(RealServices, KeyFilesComeBackAfterARestartAndGoAtSignOut) {
  ensure_booted();
  // The spaces and newline around the key are trimmed before it is stored; the reads after the
  // restart expect exactly tok-2.
  ASSERT_TRUE(ensure_api_key_persistence(testing::machine_runner(), std::string("  tok-2 \n")));
  // /run is emptied when the machine restarts. At boot systemd-tmpfiles follows this file: the d
  // line makes the directory again and the C line copies the persistent key into it.
  EXPECT_EQ(as_root("cat /etc/tmpfiles.d/velk-api-key.conf").value_or(""),
            "d /run/velk 0750 root velk -\nC /run/velk/api-key 0640 root velk - /home/velk/.velk/api-key\n");

  ASSERT_TRUE(testing::machine_runner().terminate_machine());
  // The command itself does nothing; running it brings the terminated machine up again.
  ASSERT_TRUE(as_root("true"));
  // Polled, because the machine can answer commands before the boot has put the copied key in
  // place.
  EXPECT_EQ(settle("stat -c '%a %U:%G' /run/velk/api-key", "640 root:velk"), "640 root:velk");
  EXPECT_EQ(as_root("cat /run/velk/api-key").value_or(""), "tok-2");
  // Read as velk too: the file belongs to root, so this shows that the group permission is enough
  // for the user the services run as.
  EXPECT_EQ(as_velk("cat /run/velk/api-key").value_or(""), "tok-2");

  // A blank key writes no key and keeps the one there.
  const size_t log_at = env().log().size();
  // A single space is blank after trimming. The stored key must survive it, since having no token
  // yet is not the same as signing out.
  ASSERT_TRUE(ensure_api_key_persistence(testing::machine_runner(), std::string(" ")));
  EXPECT_NE(env().log().find("persistent copy; no token yet)", log_at), std::string::npos);
  EXPECT_EQ(as_root("cat /home/velk/.velk/api-key").value_or(""), "tok-2");

  clear_api_key_on_logout();
  EXPECT_NE(env().log().find("[auth] logout: workspace api-key copies removed", log_at), std::string::npos);
  // ls sorts its arguments, so the home directory comes first although it was named second. Both
  // directories remain and are empty; a missing one would make the command fail and give
  // "(failed)".
  EXPECT_EQ(as_root("ls /run/velk /home/velk/.velk").value_or("(failed)"), "/home/velk/.velk:\n\n/run/velk:\n");
  EXPECT_EQ(env().log().find("tok-2"), std::string::npos);
}

// Covers the relay, then the viewer in four situations: a first install, a second ensure that
// changes nothing, a port taken by another program, and a registry that fails. The order matters,
// because the later steps start from the viewer that the earlier ones installed.
TEST_F(RealServices, RelayAndViewerRunAsUnitsAndTheViewersPortIsChecked) {
  ensure_booted();
  const size_t log_at = env().log().size();
  ASSERT_TRUE(start_relay_held(testing::machine_runner(), testing::system_waits()));
  for (uint16_t port : {8765, 8766}) {
    std::string body;
    // Up to 40 requests with 250 ms between them, so the pauses come to at most 39 x 250 ms, or
    // 9.75 s, for each port.
    for (int i = 0; i < 40 && body.find("\"ok\": true") == std::string::npos; ++i) {
      if (i) std::this_thread::sleep_for(250ms);
      net::HttpRequest request;
      request.url = fmt::format("http://127.0.0.1:{}/health", port);
      auto r = net::fetch(request);
      // A failed request clears the body, so the check below cannot pass on an answer from an
      // earlier round.
      body = r ? r->body : "";
    }
    EXPECT_NE(body.find("velk-bridge-cli relay"), std::string::npos) << port << ": " << body;
  }
  EXPECT_EQ(as_root("systemctl is-active velk-relay.service").value_or(""), "active\n");

  auto viewer = ensure_snapreel(testing::machine_runner(), testing::system_waits());
  ASSERT_TRUE(viewer) << viewer.error() << "\n" << env().log().substr(log_at);
  const std::string log = env().log().substr(log_at);
  const size_t installed = log.find("[machine] velk-snapreel installed (registry)");
  const size_t active = log.find("[machine] systemd velk-snapreel.service active");
  EXPECT_NE(installed, std::string::npos) << log;
  EXPECT_NE(active, std::string::npos) << log;
  // Both lines being present is not enough: the unit can run the viewer only after the package is
  // there, so the install must be logged first.
  EXPECT_LT(installed, active) << log;
  EXPECT_EQ(log.find("snapreel attach warning"), std::string::npos) << log;

  // A second ensure finds the unit running and unchanged: nothing is restarted.
  const std::string pid = as_root("systemctl show -p MainPID --value velk-snapreel.service").value_or("");
  ASSERT_TRUE(ensure_snapreel(testing::machine_runner(), testing::system_waits()));
  EXPECT_EQ(as_root("systemctl show -p MainPID --value velk-snapreel.service").value_or(""), pid);

  // Another program on the viewer's port: the diagnosis names it.
  ASSERT_TRUE(as_root("systemctl stop velk-snapreel.service && systemd-run --unit=td-squatter python3 -c \"import "
                      "socket; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
                      "s.bind(('127.0.0.1', 8820)); s.listen()\nwhile True: s.accept()[0].close()\""));
  std::expected<void, std::string> diagnosis;
  // systemd-run returns before python has bound the port, so early rounds may report something
  // else. The loop goes on until the message names a holder.
  for (int i = 0; i < 40; ++i) {
    diagnosis = assert_service_signature(testing::system_waits(), "velk-snapreel", 8820, "/health", {});
    if (!diagnosis && diagnosis.error().find("held by") != std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(diagnosis);
  // The process id differs on each run, so the message is checked from both ends around it.
  EXPECT_TRUE(diagnosis.error().starts_with("velk-snapreel: port 8820 is held by python3 (pid ")) << diagnosis.error();
  EXPECT_TRUE(diagnosis.error().ends_with(": not the expected velk-snapreel service. The container's unit parked "
                                          "cleanly (Restart=on-failure); free the port or move the other app, then "
                                          "re-run this step."))
      << diagnosis.error();
  ASSERT_TRUE(as_root("systemctl stop td-squatter.service"));

  // A registry that fails: the viewer is not there and nothing else is tried.
  ASSERT_TRUE(as_root("systemctl disable --now velk-snapreel.service && rm -f /home/velk/.local/bin/velk-snapreel && "
                      "touch /etc/velk-wiki-fail"));
  auto failed = ensure_snapreel(testing::machine_runner(), testing::system_waits());
  // Removed before the result is checked: a failing ASSERT leaves the test at once, and the mark
  // would then break installs in later tests.
  ASSERT_TRUE(as_root("rm -f /etc/velk-wiki-fail"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "velk-snapreel registry install failed: FAILED");
  // systemctl is-active exits non-zero for an inactive unit; "|| true" keeps that from counting as
  // a failed command, so the word itself can be compared.
  EXPECT_EQ(as_root("systemctl is-active velk-snapreel.service || true").value_or(""), "inactive\n");
}

// The relay stand-in as the bridge client sees it: answering on the default ports with no client
// attached; stopped, it is restarted once and reported back. Then the loopback path from here to a
// listener bound inside the machine.
TEST_F(RealServices, TheRelayIsProbedAndRestartedAndTheLoopbackPathIsProven) {
  ensure_booted();
  ASSERT_TRUE(start_relay_held(testing::machine_runner(), testing::system_waits()));
  CheckedRelayPorts probed;
  // The relay may still be starting, so discovery is repeated until it answers, pausing before
  // each round but the first.
  for (int i = 0; i < 40 && !probed.answers; ++i) {
    if (i) std::this_thread::sleep_for(250ms);
    probed = discover_relay_ports_checked();
  }
  EXPECT_EQ(probed, (CheckedRelayPorts{8765, 8766, true}));
  const nlohmann::json record = check_relay();
  // The relay answers, yet the record is not ok: with zero connected clients there is nobody for
  // it to relay to. Reachable and usable are separate findings.
  EXPECT_EQ(record["ok"], false) << record.dump();
  EXPECT_EQ(record["connected_clients"], 0) << record.dump();
  EXPECT_EQ(record["detail"], "workspace relay :8766 connectedClients=0");
  EXPECT_EQ(record["raw"]["service"], "velk-bridge-cli relay") << record.dump();

  // A relay of its own: a fresh record of the last dump, and short re-check pauses.
  WorkspaceRelay relay({.exec = {}, .clock = base::system_clock()}, {.recheck_pause = 500ms});
  ASSERT_TRUE(as_root("systemctl stop velk-relay.service"));
  // Waits until the unit is really down, so that ensure_alive() meets a dead relay and not one
  // that is still shutting down.
  EXPECT_EQ(settle("systemctl is-active velk-relay.service || true", "inactive"), "inactive");
  const size_t log_at = env().log().size();
  const auto alive = relay.ensure_alive();
  const std::string log = env().log().substr(log_at);
  // The result has to match the one from before the stop: same two ports, answering again.
  EXPECT_EQ(alive, (CheckedRelayPorts{8765, 8766, true})) << log;
  EXPECT_NE(log.find("[vd-relay] relay :8766 not answering /health, restarting velk-relay.service once\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[vd-relay] relay recovered on :8766 after restart\n"), std::string::npos) << log;
  EXPECT_EQ(as_root("systemctl is-active velk-relay.service").value_or(""), "active\n");

  // The diagnostic dump runs as written in the machine's shell and names the relay's listeners.
  WorkspaceRelay dumping({.exec = {}, .clock = base::system_clock()});
  const size_t dump_at = env().log().size();
  dumping.log_down_detail();
  const std::string dump = env().log().substr(dump_at);
  EXPECT_NE(dump.find("[vd-relay] down detail: unit: {"), std::string::npos) << dump;
  EXPECT_NE(dump.find("velk-bridge-cli serve"), std::string::npos) << dump;
  EXPECT_NE(dump.find("[vd-relay] down detail: result: "), std::string::npos) << dump;
  // The relay was restarted just before, so the dump describes a running unit; what is tested is
  // that each section is gathered and logged.
  EXPECT_NE(dump.find("ActiveState=active"), std::string::npos) << dump;
  EXPECT_NE(dump.find("[vd-relay] down detail: ports file:\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("[vd-relay] down detail: journal:\n"), std::string::npos) << dump;
  // The address is in the kernel's hexadecimal form, lowest byte first on this platform: 0100007F
  // reads backwards as 7F.00.00.01, which is 127.0.0.1. The port is in decimal.
  EXPECT_NE(dump.find("0100007F:8766"), std::string::npos) << dump;

  const auto started = std::chrono::steady_clock::now();
  // Uses the system clock, so the probe's waits really pass and the printed figure is a true
  // duration.
  auto loopback = run_loopback_probe(base::system_clock());
  std::printf("[ figures  ] loopback pre-flight on the real machine: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_TRUE(loopback) << (loopback ? "" : loopback.error().dump());
  // The probe's unit is gone again, and so is what it served.
  EXPECT_EQ(settle("systemctl is-active td-loopback-probe.service || true", "inactive"), "inactive");
  // An empty answer means the directory is there with nothing in it. If it were missing, ls would
  // fail and the result would be "(failed)", so the two cases cannot be confused.
  EXPECT_EQ(as_root("ls -A /run/td-loopback-probe").value_or("(failed)"), "");
}

// Offers the same package twice, first under a wrong digest and then under the right one. The
// refusal must leave neither the package nor temporary files behind, and the accepted install must
// not be repeated by a third call.
TEST_F(RealServices, CodeServerIsInstalledFromTheWikiPackageOnlyWhenItsDigestMatches) {
  ensure_booted();
  const fs::path dir = env().root() / "wiki";
  fs::create_directories(dir);
  testing::WikiStandIn wiki(dir);
  auto deb_path = run_argv({TD_SOURCE_DIR "/tests/standins/workspace-image/build-code-server-deb.sh", "--print-path"});
  // The script's output ends in a newline, so the path is cut at the first one.
  const fs::path deb = deb_path.out.substr(0, deb_path.out.find('\n'));
  ASSERT_TRUE(fs::exists(deb)) << deb;
  wiki.put_copy("/files/code-server.deb", deb);
  const std::string digest = testing::DownloadEnv::sha256_of(deb);
  // Publishes the version record with the digest it is given. Calling it again replaces the
  // record, so the two attempts differ in the digest and nothing else.
  auto manifest = [&](const std::string& sha) {
    wiki.put("/api/v1/pages/tessaren/files/code-server-version.json",
             nlohmann::json{{"version", "4.96.4"}, {"deb_url", wiki.base_url() + "/files/code-server.deb"}, {"sha256", sha}}
                 .dump());
  };
  testing::write_file(env().appdata() / "wiki.json", nlohmann::json{{"base", wiki.base_url()}}.dump());
  ScopedEnv ca("TD_TEST_CA_BUNDLE", wiki.ca_file().string());
  // The machine trusts the test authority as it would a public one.
  fs::copy_file(wiki.ca_file(), kTree / "usr/local/share/ca-certificates/td-test-ca.crt",
                fs::copy_options::overwrite_existing);
  // The certificate store is rebuilt so that the copied file takes effect. The package must then
  // be removed, or the installer would find code-server present and fetch nothing.
  ASSERT_TRUE(as_root("update-ca-certificates >/dev/null 2>&1 && systemctl stop code-server.service && "
                      "dpkg -r code-server >/dev/null"));

  std::string wrong = digest;
  // Changes one hexadecimal digit: 0 becomes 1 and anything else becomes 0. The result is sure to
  // differ but is still a well-formed digest, so sha256sum reports a mismatch and not a malformed
  // line.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  manifest(wrong);
  auto refused = ensure_code_server_installed(testing::machine_runner(), testing::system_waits());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("code-server install exit Some(1): ")) << refused.error();
  // Shows that the refusal came from the digest check and not from a failed download, which would
  // also end in an install error.
  EXPECT_NE(refused.error().find("sha256sum: WARNING: 1 computed checksum did NOT match"), std::string::npos)
      << refused.error();
  // dpkg-query fails for a package it does not know, and the fallback turns that into "absent".
  EXPECT_EQ(as_root("dpkg-query -W -f '${Status}' code-server 2>/dev/null || echo absent").value_or(""), "absent\n");
  // Counts leftovers named as mktemp names them. grep -c prints 0 but exits with 1 when nothing
  // matches, hence "|| true".
  EXPECT_EQ(as_root("ls /tmp | grep -c '^tmp\\.' || true").value_or(""), "0\n");

  manifest(digest);
  const auto started = std::chrono::steady_clock::now();
  auto installed = ensure_code_server_installed(testing::machine_runner(), testing::system_waits());
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(installed) << installed.error();
  std::printf("[ figures  ] code-server package download, check and install in the machine: %.1f s\n", secs);
  EXPECT_TRUE(as_velk("code-server --version").value_or("").starts_with("4.96.4 "));
  EXPECT_NE(env().log().find("[machine] code-server install OK"), std::string::npos);
  // Two full downloads: the refused attempt had to fetch the package before it could check it, and
  // the accepted one fetched it again rather than reuse the rejected copy.
  EXPECT_EQ(count_of(wiki.requests(), "\"path\": \"/files/code-server.deb\", \"status\": 200"), 2u) << wiki.requests();
  // Installed now: the check answers YES and nothing more is fetched.
  ASSERT_TRUE(ensure_code_server_installed(testing::machine_runner(), testing::system_waits()));
  // Still two requests for the version record after three calls: the last one stopped at the
  // installed check.
  EXPECT_EQ(count_of(wiki.requests(), "code-server-version.json"), 2u) << wiki.requests();

  // Takes the test authority out of the machine's trust again; --fresh rebuilds the store so the
  // removed file leaves no entry. The semicolon lets code-server restart even if that part fails.
  ASSERT_TRUE(as_root("rm -f /usr/local/share/ca-certificates/td-test-ca.crt && update-ca-certificates --fresh "
                      ">/dev/null 2>&1; systemctl restart code-server.service"));
}

TEST_F(RealServices, ADroppedHeldChildLeavesNothingRunningInTheMachine) {
  ensure_booted();
  // 7777 seconds far outlasts the test, so if the process is gone at the end, it was ended and did
  // not finish by itself.
  auto child = spawn_held_distro_app(testing::machine_runner(), "sleeper", "sleep 7777", "/tmp/sleeper.log");
  ASSERT_TRUE(child) << child.error();
  // The bracket keeps pgrep from counting the shell that runs it.
  EXPECT_EQ(settle("pgrep -fc '[s]leep 7777' || true", "1"), "1");
  // The child is moved into the relay's slot because end_held_children() works on the held slots;
  // a child left in the local variable would not be reached.
  relay_child().put(std::move(*child));
  end_held_children();
  EXPECT_FALSE(relay_child().pid().has_value());
  // Looks inside the machine, not at the slot: ending the process held on this side must also end
  // the command it started there.
  EXPECT_EQ(settle("pgrep -fc '[s]leep 7777' || true", "0"), "0");
}

TEST_F(RealServices, TheWriteCheckPassesOnAHealthyMachine) {
  ensure_booted();
  // The result can also be empty, so comparing with an optional true asks for a definite yes, not
  // just the absence of a no.
  EXPECT_EQ(workspace_can_write(testing::system_waits()), std::optional<bool>(true));
  std::string lines;
  // On a machine that can write, healing has nothing to do: it returns true and reports no
  // progress lines.
  EXPECT_TRUE(heal_io_wedge(testing::machine_runner(), testing::system_waits(), [&](const std::string& l) { lines += l + "\n"; }, HostDisk{}));
  EXPECT_EQ(lines, "");
  // The write check uses a probe file in /var/tmp; repeated checks must not leave such files
  // behind.
  EXPECT_EQ(as_root("ls /var/tmp | grep -c td-io-probe || true").value_or(""), "0\n");
}

}  // namespace
}  // namespace td::workspace

namespace td::workspace {
namespace {

// The statistics answer of the booted machine, then code-server stopped inside it: two
// debounced polls, the third restarts code-server (bounded) and the editor answers again.
TEST_F(RealServices, StatisticsOfTheRealMachineAndTheBoundedRestart) {
  ensure_booted();
  // The real parts of the answer on this machine, but for the internet probe, which would reach
  // outside the test's own network.
  auto& clock = base::system_clock();
  // This and the objects after it are captured or passed by reference into stats, so they must be
  // declared before it to outlive it.
  ExtensionStatsClient extension(clock);
  DiskWatch disk_watch({.installer = [] { return installer_running(); },
                        .run_long = [](const std::string& command, uint64_t limit) { return dexec_long(command, limit); },
                        .clock = clock});
  linux_stats::DiskUse disk_use({.run_du = linux_stats::du_in_machine, .clock = clock});
  // start_code_server is the action the health watch takes once enough polls have failed, so the
  // restart seen later in this test goes through the real service code.
  HealthWatch health({.plane = management_plane(testing::machine_runner()),
                      .exec_in_distro = [](const Args& args,
                                           std::stop_token stop) { return exec_in_distro(args, std::move(stop)); },
                      .start_code_server = [] { return start_code_server(testing::machine_runner(), testing::system_waits()); }});
  WorkspaceStats stats({.listing = {},
                        .http_liveness = [] { return code_server_http_liveness(kHttpProbeLimit); },
                        .extension = {.port = [&] { return extension.port(); },
                                      .text = [&](uint16_t port) { return extension.text(port); }},
                        .host_disk = host_disk_free_total,
                        .internet = [] { return InternetVerdict{}; },
                        .sources = {},
                        .disk_used_mb = [&](std::string_view machine) { return disk_use.workspace_mb(machine); },
                        .disk_watch = disk_watch,
                        .health = health,
                        .clock = clock});
  // The tests before may leave code-server stopped or still starting; the healthy answer needs it
  // answering.
  auto started = start_code_server(testing::machine_runner(), testing::system_waits());
  ASSERT_TRUE(started) << started.error();
  // Allows up to 120 pauses of 500 ms, or 60 s, plus the time of the probes. The ASSERT after the
  // loop stops the test here, because failures counted from a code-server still starting would
  // spoil the streaks below.
  for (int i = 0; i < 120 && code_server_http_liveness(kHttpProbeLimit) != HttpLiveness::alive; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(code_server_http_liveness(kHttpProbeLimit), HttpLiveness::alive);
  auto healthy = stats.answer();
  ASSERT_TRUE(healthy);
  EXPECT_EQ((*healthy)["ok"], true) << *healthy;
  EXPECT_EQ((*healthy)["image"], "systemd-nspawn: Velk-Workspace");
  EXPECT_EQ((*healthy)["image_version"], "v31-full");
  EXPECT_EQ((*healthy)["disk_total_mb"], 0);
  EXPECT_TRUE((*healthy)["gpu_percent"].is_null());
  EXPECT_GT((*healthy)["machine_mem_total_mb"].get<uint64_t>(), 0u);

  ASSERT_TRUE(as_root("systemctl stop code-server"));
  // The polls must not begin until the unit is down: a poll answered during the shutdown would
  // count as healthy and shift the streak by one.
  ASSERT_EQ(settle("systemctl is-active code-server || true", "inactive"), "inactive");
  // The streak counts polls, not time, so these calls can follow one another directly: 1, then 2,
  // with the restart left to the third.
  for (uint32_t streak : {1u, 2u}) {
    auto answer = stats.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["streak"], streak) << *answer;
  }
  auto third = stats.answer();
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["needs_restart"], true) << *third;
  EXPECT_EQ((*third)["restart_attempted"], true);
  bool back = false;
  // The restart is issued by the third poll, but code-server needs time to come up. The wait
  // allows 240 pauses of 500 ms, or 120 s, twice what the first start was given.
  for (int i = 0; i < 240 && !back; ++i) {
    back = code_server_http_liveness(kHttpProbeLimit) == HttpLiveness::alive;
    if (!back) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(back) << env().log();
  EXPECT_NE(env().log().find("[machine] health monitor: restarting code-server (bounded, 1 attempt / 5 min)"),
            std::string::npos);
  // A last poll shows that recovery is noticed: once the editor answers, the same stats object
  // reports ok again.
  auto again = stats.answer();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], true) << *again;
}

}  // namespace
}  // namespace td::workspace
