// The environment refresh and the code-server updates on the booted test machine with the real
// helper and the real code-server: the files the refresh writes, a second refresh that restarts
// nothing, a proxy-port change that restarts once, the bind fix held back while the cascade owns
// the editor, the out-of-memory split between code-server and the extension host a real web view
// starts, and an update from 4.96.4 to 4.96.5 served by an HTTPS wiki stand-in (a bad checksum
// first installs nothing).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/editor_coordination.h"
#include "base/port_config.h"
#include "real_machine.h"
#include "shell/recording_app_shell.h"
#include "wiki_standin.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "workspace/code_server/code_server_service.h"
#include "workspace/code_server/code_server_updates.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/network/networking_mode.h"
#include "support/fresh_reload_limit.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::as_root;
using testing::as_velk;
using testing::count_of;
using testing::kTree;
using testing::run_argv;
using testing::ScopedEnv;
using testing::settle;
namespace fs = std::filesystem;

class RealNetmode : public testing::RealMachine {
 protected:
  void SetUp() override {
    testing::RealMachine::SetUp();
    if (IsSkipped()) return;
    ensure_booted();
    ASSERT_TRUE(start_code_server(testing::machine_runner(), testing::system_waits()));
    ASSERT_TRUE(editor_answers()) << env().log();
    base::set_cascade_active(false);
    (void)take_dropin_restart();
  }

  static bool editor_answers() {
    for (int i = 0; i < 240; ++i) {
      if (code_server_http_liveness(kHttpProbeLimit) == HttpLiveness::alive) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }
  static std::string main_pid() { return std::string(base::trim(as_root("systemctl show -p MainPID --value code-server").value_or(""))); }

  // One refresh, timed.
  static std::uint32_t refresh(const base::PortConfig& ports, const char* figure) {
    const auto started = std::chrono::steady_clock::now();
    auto count = refresh_distro_env(ports);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ figures  ] environment refresh, %s: %.2f s\n", figure, secs);
    EXPECT_TRUE(count);
    return count.value_or(0);
  }
};

TEST_F(RealNetmode, TheRefreshWiresTheWorkspaceAndRestartsCodeServerOnlyWhenItsEnvironmentChanged) {
  // The helper answers the networking-mode query itself.
  EXPECT_EQ(mirrored_fallback_reason(testing::machine_runner(), testing::system_waits()), "mirrored");
  EXPECT_NE(env().log().find("[net] WSL at start: mirrored\n"), std::string::npos);

  const base::PortConfig ports = base::PortConfig::defaults();
  ASSERT_TRUE(as_root("rm -f /etc/systemd/system/code-server.service.d/td-env.conf && echo '# VELK_FERRIN_URL old "
                      "note' >> /home/velk/.bashrc && printf 'alias ll=ls' >> /home/velk/.bashrc"));
  size_t at = env().log().size();
  EXPECT_EQ(refresh(ports, "new drop-in (code-server restarted)"), 4u);
  EXPECT_TRUE(take_dropin_restart());
  EXPECT_FALSE(take_dropin_restart());
  EXPECT_NE(env().log().find("[env] code-server systemd env drop-in updated (proxy :47083) — service restarted so "
                             "child shells inherit",
                             at),
            std::string::npos)
      << env().log().substr(at);

  EXPECT_EQ(as_root("cat /home/velk/.velk/tessaren-ports.json").value_or(""),
            R"({"hostname":"127.0.0.1","control":47084,"proxy":47083,"cdp":47085,"code_server":7380})");
  EXPECT_EQ(as_root("cat /home/velk/.velk/tessaren-control-url; echo; cat /home/velk/.velk/td-control-url; echo; cat "
                    "/home/velk/.velk/td-proxy-url")
                .value_or(""),
            "http://127.0.0.1:47084\nhttp://127.0.0.1:47084\nhttp://127.0.0.1:47083");
  EXPECT_EQ(as_root("stat -c '%U:%G' /home/velk/.bashrc /home/velk/.velk /home/velk/.velk/tessaren-ports.json")
                .value_or(""),
            "velk:velk\nvelk:velk\nvelk:velk\n");
  const std::string exports = environment_block(ports, "mirrored", default_extension_registry_base(), "127.0.0.1").exports;
  EXPECT_EQ(as_root("cat /etc/profile.d/td-env.sh").value_or(""), exports + "\n");
  // The block replaced every line naming a variable (the comment too); the unterminated last line
  // kept its own line.
  const std::string bashrc = as_root("cat /home/velk/.bashrc").value_or("");
  EXPECT_TRUE(bashrc.ends_with("alias ll=ls\n" + exports + "\n")) << bashrc;
  EXPECT_EQ(count_of(bashrc, "VELK_FERRIN_URL"), 1u);
  EXPECT_EQ(as_root("grep -c velk-host /etc/hosts").value_or(""), "1\n");
  EXPECT_EQ(as_velk("bash -lc 'echo $VELK_TD_CONTROL_URL $VELK_SHARED_LOCALHOST'").value_or(""),
            "http://127.0.0.1:47084 1\n");
  EXPECT_NE(as_root("cat /etc/systemd/system/code-server.service.d/td-env.conf").value_or("").find(
                "Environment='EXTENSIONS_GALLERY={\"serviceUrl\":\"http://127.0.0.1:47084/gallery\","),
            std::string::npos);
  EXPECT_EQ(as_root("cat /etc/systemd/system/code-server.service.d/td-oom.conf").value_or(""),
            "[Service]\nOOMScoreAdjust=-900\nEnvironment=BASH_ENV=/etc/profile.d/td-oom-reset.sh\n"
            "Environment=NODE_OPTIONS=--require=/etc/td-oom-reset.cjs\n");
  EXPECT_EQ(as_root("ls /tmp | grep -c '^tmp\\.' || true").value_or(""), "0\n");
  ASSERT_TRUE(editor_answers());

  // The same ports again: nothing changes, nothing restarts.
  const std::string pid = main_pid();
  at = env().log().size();
  EXPECT_EQ(refresh(ports, "unchanged (nothing restarted)"), 4u);
  EXPECT_FALSE(take_dropin_restart());
  EXPECT_EQ(env().log().find("[env] code-server systemd", at), std::string::npos) << env().log().substr(at);
  EXPECT_EQ(main_pid(), pid);

  // A new proxy port: one restart, and code-server's environment carries the new port.
  base::PortConfig moved = ports;
  moved.proxy = 47090;
  at = env().log().size();
  EXPECT_EQ(refresh(moved, "proxy port changed (code-server restarted)"), 4u);
  EXPECT_TRUE(take_dropin_restart());
  EXPECT_FALSE(take_dropin_restart());
  EXPECT_NE(env().log().find("drop-in updated (proxy :47090)", at), std::string::npos);
  ASSERT_TRUE(editor_answers());
  EXPECT_NE(main_pid(), pid);
  EXPECT_NE(as_root("tr '\\0' '\\n' < /proc/" + main_pid() + "/environ").value_or("").find(
                "VELK_FERRIN_URL=http://127.0.0.1:47090\n"),
            std::string::npos);
  EXPECT_EQ(refresh(ports, "proxy port back (code-server restarted)"), 4u);
  EXPECT_TRUE(take_dropin_restart());
  ASSERT_TRUE(editor_answers());

  // A unit bound to every interface is left alone while the cascade owns the editor, and moved
  // back to loopback otherwise.
  ASSERT_TRUE(as_root("sed -i 's|--socket [^ ]* --socket-mode 660|--bind-addr 0.0.0.0:7380|' "
                      "/etc/systemd/system/code-server.service && systemctl daemon-reload"));
  base::set_cascade_active(true);
  at = env().log().size();
  EXPECT_EQ(refresh(ports, "bind fix held back"), 4u);
  base::set_cascade_active(false);
  EXPECT_FALSE(take_dropin_restart());
  EXPECT_EQ(env().log().find("0.0.0.0", at), std::string::npos);
  EXPECT_EQ(as_root("grep -c -- '--bind-addr 0.0.0.0:' /etc/systemd/system/code-server.service").value_or(""), "1\n");
  EXPECT_EQ(refresh(ports, "bind fix"), 4u);
  EXPECT_TRUE(take_dropin_restart());
  EXPECT_NE(env().log().find("[env] code-server moved from 0.0.0.0 to 127.0.0.1 (localhost only) and restarted", at),
            std::string::npos);
  // Back on its socket, behind the program's front: no TCP port of its own at all.
  EXPECT_EQ(as_root("grep -c -- '--socket /run/velk-editor/code-server/code-server.sock --socket-mode 660' "
                    "/etc/systemd/system/code-server.service")
                .value_or(""),
            "1\n");
  ASSERT_TRUE(editor_answers());
}

// A web view on the display, showing a page until it is destroyed; the GTK main loop runs only
// while pump() does. It notes what went wrong with the page, for the failure message.
class EditorView {
 public:
  explicit EditorView(const std::string& uri) {
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 800);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_signal_connect(view_, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* failing, GError* error, gpointer self) {
                       static_cast<EditorView*>(self)->troubles_ += fmt::format("load of {} failed: {}; ", failing, error->message);
                       return FALSE;
                     }), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                       static_cast<EditorView*>(self)->troubles_ += fmt::format("web process ended (reason {}); ", static_cast<int>(reason));
                     }), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, uri.c_str());
  }
  ~EditorView() { gtk_widget_destroy(window_); }
  void pump(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(10ms);
    }
  }
  void reload() { webkit_web_view_reload(view_); }
  std::string state() const {
    const char* title = webkit_web_view_get_title(view_);
    const char* uri = webkit_web_view_get_uri(view_);
    return fmt::format("uri {}, title \"{}\", loading {}, {}", uri ? uri : "(none)", title ? title : "",
                       webkit_web_view_is_loading(view_) ? "yes" : "no", troubles_.empty() ? "no load errors" : troubles_);
  }

 private:
  GtkWidget* window_;
  WebKitWebView* view_;
  std::string troubles_;
};

TEST_F(RealNetmode, TheExtensionHostAnEditorViewStartsLeavesCodeServersOutOfMemoryProtection) {
  if (!gtk_init_check(nullptr, nullptr)) {
    if (std::getenv("CI")) FAIL() << "needs a display";
    GTEST_SKIP() << "needs a display (the tests run under xvfb-run)";
  }
  // The drop-ins in place, then a restart so that code-server starts with its preload.
  ASSERT_EQ(refresh_distro_env(base::PortConfig::defaults()).value_or(0), 4u);
  ASSERT_TRUE(as_root("pkill -f -- '--type=[e]xtensionHost' || true; systemctl restart code-server"));
  ASSERT_TRUE(editor_answers());
  const std::string server_env = as_root("tr '\\0' '\\n' < /proc/" + main_pid() + "/environ").value_or("");
  EXPECT_NE(server_env.find("NODE_OPTIONS=--require=/etc/td-oom-reset.cjs\n"), std::string::npos) << server_env;
  EXPECT_NE(server_env.find("BASH_ENV=/etc/profile.d/td-oom-reset.sh\n"), std::string::npos);
  // Lowering a score needs CAP_SYS_RESOURCE, which some hosts (this test machine's virtual machine
  // among them) hold from no process at all; code-server then runs at 0 like everything else.
  const bool can_protect = as_root("choom -n -1 -- true").has_value();
  if (can_protect) {
    EXPECT_EQ(as_root("cat /proc/" + main_pid() + "/oom_score_adj").value_or(""), "-900\n");
  } else {
    std::printf("[ note     ] this host cannot lower out-of-memory scores (no CAP_SYS_RESOURCE): -900 is not "
                "checked here\n");
  }

  EditorView view("http://127.0.0.1:7380/?folder=/home/velk");
  std::string host;
  // A page that lost its connection while a loaded machine was slow gets one reload, as a user
  // would give it.
  for (int i = 0; i < 150 && host.empty(); ++i) {
    if (i == 75) view.reload();
    view.pump(1s);
    host = std::string(base::trim(as_root("pgrep -f -- '--type=[e]xtensionHost' | head -1").value_or("")));
  }
  ASSERT_FALSE(host.empty()) << "the editor view started no extension host: " << view.state() << "\n"
                             << as_root("journalctl -u code-server --no-pager -n 40; ps -eo pid,args")
                                    .value_or("(the machine did not answer)")
                             << "\nhost listeners: " << run_argv({"bash", "-c", "ss -ltnp | grep ':7380 '"}).out;
  EXPECT_EQ(as_root("cat /proc/" + host + "/oom_score_adj").value_or(""), "0\n");
  if (can_protect) {
    EXPECT_EQ(as_root("cat /proc/" + main_pid() + "/oom_score_adj").value_or(""), "-900\n");
    // A shell the editor starts resets itself too.
    EXPECT_EQ(as_root("BASH_ENV=/etc/profile.d/td-oom-reset.sh choom -n -900 -- bash -c 'cat /proc/self/oom_score_adj'")
                  .value_or(""),
              "0\n");
  }
}

TEST_F(RealNetmode, AnUpdateIsStagedOfferedAndActivatedAndABadChecksumInstallsNothing) {
  ASSERT_EQ(wsl_updates::disk_version(), std::optional<std::string>("4.96.4"));
  const fs::path dir = env().root() / "wiki";
  fs::create_directories(dir);
  testing::WikiStandIn wiki(dir);
  testing::write_file(env().appdata() / "wiki.json", nlohmann::json{{"base", wiki.base_url()}}.dump());
  ScopedEnv ca("TD_TEST_CA_BUNDLE", wiki.ca_file().string());
  fs::copy_file(wiki.ca_file(), kTree / "usr/local/share/ca-certificates/td-test-ca.crt",
                fs::copy_options::overwrite_existing);
  ASSERT_TRUE(as_root("update-ca-certificates >/dev/null 2>&1"));

  // The 4.96.5 package: the test image's 4.96.4 package under the next version.
  auto built = run_argv({TD_SOURCE_DIR "/tests/standins/workspace-image/build-code-server-deb.sh", "--print-path"});
  const fs::path deb = built.out.substr(0, built.out.find('\n'));
  ASSERT_TRUE(fs::exists(deb)) << deb;
  const fs::path next = dir / "code-server-4.96.5.deb";
  auto repacked = run_argv({"bash", "-c",
                            "set -e; w=$(mktemp -d); trap 'rm -rf \"$w\"' EXIT; dpkg-deb -R \"$0\" \"$w/root\"; "
                            "sed -i 's/\"version\": \"4.96.4\"/\"version\": \"4.96.5\"/' "
                            "\"$w/root/usr/lib/code-server/package.json\"; "
                            "sed -i 's/^Version: 4.96.4$/Version: 4.96.5/' \"$w/root/DEBIAN/control\"; "
                            "dpkg-deb --root-owner-group -Zgzip -z1 --build \"$w/root\" \"$1\" >/dev/null",
                            deb.string(), next.string()});
  ASSERT_TRUE(repacked.success()) << repacked.err;
  wiki.put_copy("/files/code-server-4.96.5.deb", next);
  const std::string digest = testing::DownloadEnv::sha256_of(next);
  const std::string manifest_path = "/api/v1/pages/tessaren/files/code-server-version.json";
  auto serve = [&](const std::string& sha) {
    wiki.put(manifest_path, nlohmann::json{{"version", "4.96.5"},
                                           {"deb_url", wiki.base_url() + "/files/code-server-4.96.5.deb"},
                                           {"sha256", sha}}
                                .dump());
  };

  auto app = std::make_shared<shell::RecordingAppShell>();
  base::ScopedInstall<wsl_updates::SetupStateProbe> complete(
      wsl_updates::setup_state_probe(),
      wsl_updates::SetupStateProbe{.state = []() -> std::optional<std::string> { return "complete"; }});
  fs::remove(env().appdata() / "code-server-activated.json");
  wsl_updates::reset_install_attempt();
  td::test::fresh_reload_limit();

  // No snapshot yet: the running version is recorded, nothing is offered.
  wsl_updates::run_check(app);
  EXPECT_EQ(testing::read_file(env().appdata() / "code-server-activated.json"), R"({"version":"4.96.4"})");
  EXPECT_TRUE(app->calls().empty());

  // A package whose digest does not match: nothing reaches dpkg, and nothing is left behind.
  std::string wrong = digest;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  serve(wrong);
  size_t at = env().log().size();
  EXPECT_FALSE(wsl_updates::poll_round(testing::system_waits(), app, false));
  EXPECT_NE(env().log().find("[wsl-updates] code-server install failed (old binary still active): ", at),
            std::string::npos)
      << env().log().substr(at);
  EXPECT_NE(env().log().find("computed checksum did NOT match", at), std::string::npos);
  EXPECT_EQ(wsl_updates::disk_version(), std::optional<std::string>("4.96.4"));
  EXPECT_EQ(as_root("dpkg-query -W -f '${Version}' code-server").value_or(""), "4.96.4");
  EXPECT_EQ(as_root("ls /tmp | grep -c '^tmp\\.' || true").value_or(""), "0\n");
  EXPECT_TRUE(app->calls().empty());

  // The right digest (a new run of the program would try again): staged, offered once.
  wsl_updates::reset_install_attempt();
  serve(digest);
  const std::string pid = main_pid();
  at = env().log().size();
  const auto started = std::chrono::steady_clock::now();
  bool shown = wsl_updates::poll_round(testing::system_waits(), app, false);
  std::printf("[ figures  ] update round with the test package (download, check, dpkg): %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_TRUE(shown);
  EXPECT_NE(env().log().find("[wsl-updates] code-server 4.96.5 installed on disk, banner will offer the reload", at),
            std::string::npos)
      << env().log().substr(at);
  shown = wsl_updates::poll_round(testing::system_waits(), app, shown);
  auto events = app->calls_of("emit");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "workspace-update-available");
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"message", "code-server has an update (4.96.4 → 4.96.5), click to "
                                                           "reload"},
                                               {"reasons", {"code-server"}}}));
  // Staged: the editor that runs is still the one from before.
  EXPECT_EQ(main_pid(), pid);

  at = env().log().size();
  wsl_updates::apply(testing::machine_runner(), testing::system_waits(), app);
  EXPECT_NE(env().log().find("[wsl-updates] code-server restarted to activate its update", at), std::string::npos);
  EXPECT_NE(env().log().find("[wsl-updates] applied (snapshot refreshed)", at), std::string::npos);
  events = app->calls_of("emit");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, "reload-vscode-iframe");
  EXPECT_EQ(testing::read_file(env().appdata() / "code-server-activated.json"), R"({"version":"4.96.5"})");
  ASSERT_TRUE(editor_answers());
  EXPECT_TRUE(as_velk("code-server --version").value_or("").starts_with("4.96.5 "));
  EXPECT_NE(main_pid(), pid);
  EXPECT_FALSE(wsl_updates::poll_round(testing::system_waits(), app, false));
  EXPECT_EQ(app->calls_of("emit").size(), 2u);

  ASSERT_TRUE(as_root("rm -f /usr/local/share/ca-certificates/td-test-ca.crt && update-ca-certificates --fresh "
                      ">/dev/null 2>&1"));
}

}  // namespace
}  // namespace td::workspace
