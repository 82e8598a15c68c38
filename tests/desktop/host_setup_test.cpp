// The host preparation: the embedded script's report, the runner's reading of it, the root step's
// outcomes through stand-in sudo and pkexec programs, and the launch flow's once-per-version rule.
// Nothing here changes the host: the stand-ins only print and exit, and the script's check only
// looks.

#include <algorithm>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/private_folder.h"
#include "base/appdata_fixture.h"
#include "base/slot.h"
#include "desktop/shell/host_setup.h"
#include "desktop/shell/scripts.h"
#include "shell/recording_app_shell.h"

namespace td::desktop::parts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_program(const fs::path& path, const std::string& body) {
  test::spit(path, "#!/bin/bash\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

class HostSetup : public test::AppDataTest {
 protected:
  HostSetup() : folder_("host-setup-test"), private_(folder_.path()), home_("HOME", (private_ / "home").string()) {
    fs::create_directories(private_ / "home");
  }
  // A preparation of this build as the environment sets it, or with the test's own options.
  void use(HostPreparation::Options options,
           std::function<std::optional<std::string>()> account_home = password_database_home) {
    prep_.emplace(HostPreparation::Boundaries{.clock = base::system_clock(), .account_home = std::move(account_home)},
                  std::move(options));
  }
  fs::path calls() const { return root_ / "calls.txt"; }
  // A stand-in that records its arguments and ends as told.
  std::string stand_in(const std::string& name, const std::string& ending) {
    const auto path = root_ / name;
    write_program(path, "echo \"" + name + " $*\" >> '" + calls().string() + "'\ncat > '" +
                            (root_ / (name + ".stdin")).string() + "'\necho '" + name + " output'\necho '   '\n" +
                            ending);
    return path.string();
  }
  // bash for the checks; the user step only says it ran (it would fetch fonts for a non-root run).
  std::string bash_without_user_step() {
    const auto path = root_ / "bash-wrap";
    write_program(path, "if [ \"$2\" = apply-user ]; then echo 'user step output'; exit 0; fi\nexec bash \"$@\"");
    return path.string();
  }
  json run_check(const std::vector<std::string>& extra = {}) {
    auto script = prep_->host_setup_script_path();
    EXPECT_TRUE(script);
    std::vector<std::string> argv = {"bash", script->string(), "check", "--json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto ran = base::run({.argv = argv, .env = env_});
    return json::parse(ran->out, nullptr, false);
  }
  test::PrivateFolder folder_;
  fs::path private_;
  test::ScopedEnv home_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<HostPreparation> prep_{
      HostPreparation({.clock = base::system_clock()}, HostPreparation::from_environment())};
};

TEST_F(HostSetup, TheScriptIsWrittenExecutableAndReportsSeventeenItemsInOrder) {
  auto script = prep_->host_setup_script_path();
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(*script, private_ / "home/.cache/velk-tessaren/host-setup/tessaren-host-setup.sh");
  struct stat info {};
  ASSERT_EQ(::stat(script->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  const json report = run_check();
  ASSERT_TRUE(report.is_object()) << report;
  EXPECT_EQ(report["version"], "0.1.6");
  std::vector<std::string> ids;
  for (const auto& item : report["items"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"h264", "fuse2", "flatpak", "tray", "vb_windows", "portal", "audio",
                                           "clipboard", "notify", "xdg", "oom", "fonts", "mesh", "firewall",
                                           "keyring", "chrome", "workspace_tz"}));
  if (::geteuid() == 0) {
    // A root run leaves the per-user items to the user step, also where they would not apply
    // (no GNOME on Wayland, no Velk Bridge settings).
    std::vector<std::string> per_user;
    for (const auto& item : report["items"]) {
      if (item["state"] != "user") continue;
      per_user.push_back(item["id"]);
      EXPECT_EQ(item["detail"], "checked by the user step");
    }
    EXPECT_EQ(per_user, (std::vector<std::string>{"vb_windows", "fonts", "mesh", "keyring"}));
  }
}

TEST_F(HostSetup, DetailsWithQuotesAndBackslashesStayValidJson) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  write_program(bin / "google-chrome", R"(echo 'Google Chrome "124" \beta')")
  ;
  env_ = {{"PATH", bin.string() + ":" + std::getenv("PATH")}};
  const json report = run_check();
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["items"][15]["detail"], R"(Google Chrome "124" \beta)");
  EXPECT_EQ(report["items"][15]["state"], "ok");
  // KDE: its own portal, and its own tray.
  const json kde = run_check({"--desktop", "KDE"});
  EXPECT_EQ(kde["desktop"], "KDE");
  EXPECT_EQ(kde["items"][3]["state"], "n/a");
  if (kde["items"][5]["state"] == "missing") {
    EXPECT_EQ(kde["items"][5]["detail"], "no kde desktop portal (screenshots and screen capture)");
  }
}

// The folder of this computer's GStreamer plugins (the one holding the core elements).
std::optional<fs::path> system_plugin_dir() {
  std::vector<fs::path> candidates = {"/usr/lib64/gstreamer-1.0", "/usr/lib/gstreamer-1.0"};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) candidates.push_back(entry.path() / "gstreamer-1.0");
  for (const auto& dir : candidates) {
    if (fs::exists(dir / "libgstcoreelements.so", ec)) return dir;
  }
  return std::nullopt;
}

// The h264 item with GStreamer as a computer without gst-libav has it and as one with it: a
// plugin folder of links to this computer's plugins (all of them, or all but gst-libav's) and a
// registry of its own, so the host's GStreamer and its caches stay as they are.
TEST_F(HostSetup, TheH264CheckDecodesTheSampleAndNamesAMissingDecoder) {
  ASSERT_EQ(base::run({.argv = {"gst-launch-1.0", "--version"}}).value_or(base::ChildResult{}).exit_code, 0)
      << "GStreamer's tools are missing (scripts/setup.sh installs them)";
  const auto system = system_plugin_dir();
  ASSERT_TRUE(system) << "no GStreamer plugin folder on this computer";
  ASSERT_TRUE(fs::exists(*system / "libgstlibav.so")) << "gst-libav is missing (scripts/setup.sh installs it)";
  // Links to this computer's plugins, but for the one left out.
  auto plugin_folder = [&](const std::string& name, const std::string& left_out) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(*system)) {
      if (entry.path().filename() != left_out) fs::create_symlink(entry.path(), dir / entry.path().filename());
    }
    return dir.string();
  };
  auto h264_item = [](const json& report) {
    EXPECT_TRUE(report.is_object() && report.contains("items")) << report;
    return report.is_object() && report.contains("items") ? report["items"][0] : json();
  };
  std::vector<std::unique_ptr<test::ScopedEnv>> gst;
  auto use_gstreamer = [&](const std::string& plugin_dir, const std::string& registry) {
    gst.clear();
    // The versioned names win over the plain ones: both are set, or cleared.
    for (const char* name : {"GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0"}) {
      gst.push_back(std::make_unique<test::ScopedEnv>(name, plugin_dir));
    }
    for (const char* name : {"GST_REGISTRY", "GST_REGISTRY_1_0"}) {
      gst.push_back(std::make_unique<test::ScopedEnv>(name, (root_ / registry).string()));
    }
    for (const char* name : {"GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0"}) {
      gst.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    }
  };

  use_gstreamer(plugin_folder("plugins-without-libav", "libgstlibav.so"), "registry-without-libav.bin");
  EXPECT_EQ(h264_item(answer_of(prep_->host_check())), (json{{"detail", "no avdec_h264 (GStreamer libav): H.264 videos do not play in Tessaren"},
                                           {"id", "h264"},
                                           {"state", "missing"}}));

  use_gstreamer(plugin_folder("plugins", ""), "registry.bin");
  EXPECT_EQ(h264_item(answer_of(prep_->host_check())),
            (json{{"detail", "avdec_h264 decodes the High-profile sample"}, {"id", "h264"}, {"state", "ok"}}));
  // The sample beside the script is the committed one, byte for byte.
  const fs::path sample = *prep_->host_setup_dir() / "h264-high-sample.mp4";
  EXPECT_TRUE(test::slurp(sample) ==
              test::slurp(fs::path(TD_SOURCE_DIR) / "src/desktop/shell/samples/h264-high-sample.mp4"));

  // The decode is what decides: a sample that is no video fails the item although the decoder is
  // listed, and without a sample only the listing is reported.
  auto script = prep_->host_setup_script_path();
  ASSERT_TRUE(script);
  test::spit(sample, "not a video");
  auto check_as_written = [&] {
    auto ran = base::run({.argv = {"bash", script->string(), "check", "--json"}}, std::chrono::seconds(120));
    return ran ? json::parse(ran->out, nullptr, false) : json();
  };
  EXPECT_EQ(h264_item(check_as_written()),
            (json{{"detail", "avdec_h264 is there but the High-profile sample did not decode"},
                  {"id", "h264"},
                  {"state", "missing"}}));
  fs::remove(sample);
  EXPECT_EQ(h264_item(check_as_written()),
            (json{{"detail", "avdec_h264 and avdec_aac present"}, {"id", "h264"}, {"state", "ok"}}));
}

TEST_F(HostSetup, TheUserStepRefusesRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto script = prep_->host_setup_script_path();
  auto ran = base::run({.argv = {"bash", script->string(), "apply-user"}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 2);
  EXPECT_NE(ran->out.find("apply-user runs as the desktop user, not root"), std::string::npos);
}

// The root step's dry run prints what it would run and changes nothing; the steps refuse the
// wrong user; anything else is the usage line.
TEST_F(HostSetup, TheRootStepsDryRunAndTheRefusals) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto script = prep_->host_setup_script_path();
  ASSERT_TRUE(script);
  auto dry = base::run({.argv = {"bash", script->string(), "apply-system", "--dry-run", "--user", "nobody",
                                 "--desktop", "GNOME", "--session", "wayland"}},
                       std::chrono::seconds(120));
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->exit_code, 0) << dry->out << dry->err;
  EXPECT_NE(dry->out.find("Velk Tessaren: setting up this computer ("), std::string::npos) << dry->out;
  const json report = run_check();
  const auto missing = missing_items(report, root_items());
  if (report["family"] == "debian") {
    EXPECT_NE(dry->out.find("  + apt-get update -qq\n"), std::string::npos) << dry->out;
    if (std::find(missing.begin(), missing.end(), "h264") != missing.end()) {
      EXPECT_NE(dry->out.find("  + apt-get install -y -q --no-install-recommends gstreamer1.0-libav"), std::string::npos)
          << dry->out;
    }
  }
  EXPECT_NE(dry->out.find("\nDone.\nTessaren host check 0.1.6 on "), std::string::npos) << dry->out;
  // Nothing changed. The workspace's time zone is left out: it reads whether a workspace machine
  // exists, and other tests of the same run boot and remove one.
  const auto without_workspace = [](json checked) {
    if (checked.contains("items") && checked["items"].is_array()) {
      auto& items = checked["items"];
      items.erase(std::remove_if(items.begin(), items.end(),
                                 [](const json& item) { return item.value("id", "") == "workspace_tz"; }),
                  items.end());
    }
    return checked;
  };
  EXPECT_EQ(without_workspace(run_check()), without_workspace(report));

  // The script is readable by the unprivileged run.
  for (fs::path at = script->parent_path(); at != private_.parent_path(); at = at.parent_path()) ::chmod(at.c_str(), 0755);
  auto as_user = base::run({.argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "bash",
                                     script->string(), "apply-system"}});
  if (as_user && as_user->exit_code != 127) {
    EXPECT_EQ(as_user->exit_code, 2) << as_user->out << as_user->err;
    EXPECT_NE(as_user->out.find("apply-system needs root (Tessaren runs it with pkexec)"), std::string::npos)
        << as_user->out << as_user->err;
  }
  auto usage = base::run({.argv = {"bash", script->string(), "frobnicate"}});
  EXPECT_EQ(usage->exit_code, 2);
  EXPECT_EQ(usage->out, "usage: " + script->string() +
                            " check [--json] | apply-system [--user U --desktop D --session S --with-chrome --dry-run] "
                            "| apply-user\n");
  EXPECT_EQ(base::run({.argv = {"bash", script->string(), "version"}})->out, "0.1.6\n");
}

// The root step's time zone of the workspace, run as the program writes the script and the helper,
// in a mount namespace of its own where a scratch pool stands at /var/lib/machines and the helper
// at its installed path: links planted in the machine's tree (absolute, relative past its root, a
// linked folder) never lead a write out of it, and a regular file is updated.
TEST_F(HostSetup, TheWorkspaceTimeZoneIsNeverWrittenThroughALinkOfTheTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  auto script = prep_->host_setup_script_path();
  ASSERT_TRUE(script);
  const std::string helper = TD_BINARY_DIR "/src/helper/tessaren-workspace";
  ASSERT_TRUE(fs::exists(helper));
  const fs::path pool = private_ / "pool";
  const fs::path tree = pool / "Velk-Workspace";
  const fs::path outside = private_ / "outside";
  const std::string zone = "Europe/Berlin";
  // Enough steps up to reach / from the tree, whichever path it is seen by.
  std::string up;
  for (int i = 0; i < 24; ++i) up += "../";
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool updated;  // the tree's own etc/timezone now names the zone
  };
  const auto link = [](const fs::path& target, const fs::path& at) { fs::create_symlink(target, at); };
  const std::vector<Case> cases = {
      {"absolute links to host files",
       [&] {
         link(outside / "timezone", tree / "etc/timezone");
         link(outside / "localtime", tree / "etc/localtime");
       },
       true},
      {"relative links past the tree's root",
       [&] {
         link(up + (outside / "timezone").relative_path().string(), tree / "etc/timezone");
         link(up + (outside / "localtime").relative_path().string(), tree / "etc/localtime");
       },
       true},
      {"a linked etc folder", [&] { link(outside, tree / "etc"); }, false},
      {"regular files", [&] { test::spit(tree / "etc/timezone", "UTC\n"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pool);
    fs::remove_all(outside);
    fs::create_directories(tree / "usr/share/zoneinfo/Europe");
    test::spit(tree / "usr/share/zoneinfo/Europe/Berlin", "TZif");
    fs::create_directories(outside);
    test::spit(outside / "timezone", "precious\n");
    test::spit(outside / "localtime", "precious\n");
    ::chmod(pool.c_str(), 0700);
    if (c.name != "a linked etc folder") fs::create_directories(tree / "etc");
    c.plant();

    const std::string stage =
        "set -e; [ -d /var/lib/machines ] || { mount -t tmpfs tmpfs /var/lib; mkdir /var/lib/machines; }; "
        "mount --bind \"$1\" /var/lib/machines; mount -t tmpfs tmpfs /usr/libexec; mkdir /usr/libexec/velk-tessaren; "
        "install -m 0755 \"$2\" /usr/libexec/velk-tessaren/tessaren-workspace; "
        "exec bash \"$3\" workspace-tz --zone \"$4\"";
    auto ran = base::run({.argv = {"unshare", "--mount", "--propagation", "private", "bash", "-c", stage, "stage",
                                   pool.string(), helper, script->string(), zone}},
                         std::chrono::seconds(60));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
    // The zone is said to be set only when it was.
    EXPECT_EQ(ran->out.find("  + workspace time zone -> Europe/Berlin\n") != std::string::npos, c.updated) << ran->out;
    EXPECT_EQ(ran->out.find("  workspace time zone not set to Europe/Berlin:\n") != std::string::npos, !c.updated)
        << ran->out;
    EXPECT_EQ(test::slurp(outside / "timezone"), "precious\n");
    EXPECT_EQ(test::slurp(outside / "localtime"), "precious\n");
    EXPECT_FALSE(fs::is_symlink(outside / "localtime"));
    if (c.updated) {
      EXPECT_NE(ran->out.find("    Velk-Workspace follows Europe/Berlin\n"), std::string::npos) << ran->out;
      EXPECT_FALSE(fs::is_symlink(tree / "etc/timezone"));
      EXPECT_EQ(test::slurp(tree / "etc/timezone"), "Europe/Berlin\n");
      EXPECT_EQ(fs::read_symlink(tree / "etc/localtime"), "/usr/share/zoneinfo/Europe/Berlin");
    } else {
      EXPECT_NE(ran->out.find("could not set the time zone of Velk-Workspace"), std::string::npos) << ran->out;
      EXPECT_TRUE(fs::is_symlink(tree / "etc"));
      EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), fs::directory_iterator()).size(), 2u);
    }
  }
}

// The folder that holds the script root runs: the user's home even when HOME is empty, and a
// refusal, naming the part and why, for a path that another user or the workspace could change.
TEST_F(HostSetup, TheScriptsFolderIsTheUsersOwnAndEveryPartOfItsPathIsChecked) {
  const fs::path home = private_ / "home";
  const fs::path dir = home / ".cache/velk-tessaren/host-setup";
  auto refusal = [](const fs::path& at, const char* why) { return at.string() + " " + why; };

  // An empty HOME: the password database's home folder, never a shared one.
  {
    test::ScopedEnv empty("HOME", "");
    HostPreparation::Options timing;
    use(timing, [&] { return std::optional<std::string>(home.string()); });
    auto made = prep_->private_host_setup_dir();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, dir);
    for (const fs::path& own : {dir, dir.parent_path(), dir.parent_path().parent_path()}) {
      struct stat info {};
      ASSERT_EQ(::lstat(own.c_str(), &info), 0) << own;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << own;
    }
    ASSERT_TRUE(prep_->host_setup_script_path());
    EXPECT_TRUE(fs::is_regular_file(dir / "tessaren-host-setup.sh"));

    use(timing, [] { return std::optional<std::string>(); });
    const std::string none =
        "no home folder for the host set-up: HOME is empty and the password database names none for this user";
    EXPECT_EQ(prep_->host_setup_dir().error(), none);
    EXPECT_EQ(answer_of(prep_->host_check()), (json{{"ok", false}, {"error", "could not write the check script: " + none}}));
    EXPECT_NE(log_text().find("[host-setup] " + none), std::string::npos);
    use(HostPreparation::from_environment());
  }
  // The real lookup names this user's home.
  EXPECT_FALSE(password_database_home().value_or("").empty());
  {
    test::ScopedEnv relative("HOME", "home");
    EXPECT_EQ(prep_->host_setup_dir().error(), "the home folder home for the host set-up is not an absolute path");
  }

  // Each case changes one part of the path; the script is never written.
  struct Case {
    const char* name;
    std::function<fs::path()> arrange;  // the HOME to use
    std::function<std::string()> why;
  };
  const fs::path elsewhere = private_ / "elsewhere";
  const Case cases[] = {
      {"the shared temporary folder", [] { return fs::path("/tmp"); },
       [&] { return refusal("/tmp", "can be changed by other users"); }},
      {"a home others can write to",
       [&] {
         fs::create_directories(private_ / "shared/home");
         ::chmod((private_ / "shared").c_str(), 01777);
         return private_ / "shared/home";
       },
       [&] { return refusal(private_ / "shared", "can be changed by other users"); }},
      {"a linked cache folder",
       [&] {
         fs::create_directories(private_ / "linked" / "home");
         fs::create_directories(elsewhere);
         fs::create_symlink(elsewhere, private_ / "linked/home/.cache");
         return private_ / "linked/home";
       },
       [&] { return refusal(private_ / "linked/home/.cache", "is a link"); }},
      {"a linked home",
       [&] {
         fs::create_symlink(home, private_ / "home-link");
         return private_ / "home-link";
       },
       [&] { return refusal(private_ / "home-link", "is a link"); }},
      {"a group-writable set-up folder",
       [&] {
         fs::create_directories(private_ / "group/home/.cache/velk-tessaren/host-setup");
         ::chmod((private_ / "group/home/.cache/velk-tessaren/host-setup").c_str(), 0770);
         return private_ / "group/home";
       },
       [&] { return refusal(private_ / "group/home/.cache/velk-tessaren/host-setup", "can be changed by other users"); }},
      {"a file in the folder's place",
       [&] {
         fs::create_directories(private_ / "file/home/.cache");
         test::spit(private_ / "file/home/.cache/velk-tessaren", "x");
         return private_ / "file/home";
       },
       [&] { return refusal(private_ / "file/home/.cache/velk-tessaren", "is not a folder"); }},
  };
  for (const Case& c : cases) {
    const fs::path case_home = c.arrange();
    test::ScopedEnv env("HOME", case_home.string());
    const fs::path case_dir = case_home / ".cache/velk-tessaren/host-setup";
    const std::string expected = "the host set-up folder " + case_dir.string() +
                                 " is no safe place for a script that runs as root: " + c.why();
    auto made = prep_->private_host_setup_dir();
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), expected) << c.name;
    EXPECT_EQ(answer_of(prep_->host_check()), (json{{"ok", false}, {"error", "could not write the check script: " + expected}})) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A folder of another user's on the way (as root, the test can make one).
  if (::geteuid() == 0) {
    fs::create_directories(private_ / "theirs/home/.cache");
    ASSERT_EQ(::chown((private_ / "theirs/home/.cache").c_str(), 65534, 65534), 0);
    test::ScopedEnv env("HOME", (private_ / "theirs/home").string());
    auto made = prep_->private_host_setup_dir();
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().ends_with(refusal(private_ / "theirs/home/.cache", "belongs to another user"))) << made.error();
    EXPECT_FALSE(fs::exists(private_ / "theirs/home/.cache/velk-tessaren"));
  }
}

TEST(HostReport, MissingItemsAndTails) {
  const json report = {{"items", json::array({{{"id", "fonts"}, {"state", "missing"}},
                                              {{"id", "h264"}, {"state", "missing"}},
                                              {{"id", "tray"}, {"state", "relogin"}},
                                              {{"id", "oom"}, {"state", "warn"}},
                                              {{"id", "notify"}, {"state", "missing"}}})}};
  EXPECT_EQ(missing_items(report, root_items()), (std::vector<std::string>{"h264", "notify"}));
  EXPECT_EQ(missing_items(report, user_items()), (std::vector<std::string>{"fonts"}));
  EXPECT_TRUE(missing_items(json{{"ok", false}, {"error", "x"}}, root_items()).empty());
  EXPECT_TRUE(missing_items(json{{"items", "no"}}, root_items()).empty());
  EXPECT_EQ(human_items({"h264", "fonts", "grok"}), "video playback, the Velk fonts, grok");
  base::ChildResult result;
  result.out = "a\n  \nb\n\t\n c";
  result.err = "\nd\n";
  EXPECT_EQ(output_tail(result, 3), "b\n c\nd");
  EXPECT_EQ(output_tail(result, 25), "a\nb\n c\nd");
}

TEST_F(HostSetup, TheRootStepOutcomes) {
  struct Case {
    const char* name;
    std::string sudo_end, pkexec_end;
    bool pkexec_present;
    json root_step;
    bool pkexec_ran;
  };
  const Case cases[] = {
      {"sudo -n succeeds", "exit 0", "exit 0", true, "sudo -n", false},
      {"pkexec succeeds", "exit 1", "exit 0", true, "pkexec", true},
      {"dismissed", "exit 1", "exit 126", true, "cancelled", true},
      {"refused", "exit 1", "exit 127", true, "cancelled", true},
      {"pkexec fails", "exit 1", "exit 3", true, "pkexec (exit Some(3))", true},
      {"pkexec killed", "exit 1", "kill -9 $$", true, "pkexec (exit None)", true},
      {"no pkexec", "exit 1", "", false, "no sudo -n and no pkexec", false},
  };
  for (const auto& c : cases) {
    fs::remove(calls());
    HostPreparation::Options timing;
    timing.bash = bash_without_user_step();
    timing.sudo = stand_in("sudo", c.sudo_end);
    timing.pkexec = c.pkexec_present ? stand_in("pkexec", c.pkexec_end) : (root_ / "absent").string();
    use(timing);
    auto app = std::make_shared<shell::RecordingAppShell>();
    const json first = answer_of(prep_->host_check());
    if (missing_items(first, root_items()).empty()) GTEST_SKIP() << "this computer lacks nothing the root step fixes";
    const json result = answer_of(prep_->host_apply(app));
    ASSERT_TRUE(result.is_object()) << c.name;
    EXPECT_EQ(result["root_step"], c.root_step) << c.name;
    const std::string called = test::slurp(calls());
    EXPECT_NE(called.find("sudo -n bash -c "), std::string::npos) << c.name;
    EXPECT_NE(called.find(" tessaren-host-setup apply-system --user "), std::string::npos) << c.name;
    // Root gets the program's own script on its standard input, never the file in the folder.
    EXPECT_EQ(called.find("tessaren-host-setup.sh"), std::string::npos) << c.name;
    EXPECT_EQ(test::slurp(root_ / "sudo.stdin"), host_setup_script()) << c.name;
    if (c.pkexec_ran) EXPECT_EQ(test::slurp(root_ / "pkexec.stdin"), host_setup_script()) << c.name;
    EXPECT_EQ(called.find("pkexec bash ") != std::string::npos, c.pkexec_ran) << c.name;
    const std::string log = result["log"];
    if (c.root_step == "cancelled" || c.root_step == "no sudo -n and no pkexec") {
      EXPECT_EQ(log, "\nuser step output") << c.name;
    } else {
      EXPECT_NE(log.find(c.root_step == "sudo -n" ? "sudo output" : "pkexec output"), std::string::npos) << c.name;
    }
    EXPECT_EQ(result["fixed_needed_root"], json(missing_items(first, root_items()))) << c.name;
    EXPECT_FALSE(result["ok"]) << c.name;  // the stand-ins fixed nothing
    EXPECT_FALSE(result["restart_for_video"]) << c.name;
    EXPECT_EQ(app->calls_of("emit").size(), c.pkexec_ran ? 1u : 0u) << c.name;
  }
}

TEST(HostSetupRootRunner, RunsWhatItReadsWithItsArgumentsAndNothingMoreToRead) {
  base::ChildLaunch launch;
  launch.argv = {"bash", "-c", std::string(host_setup_root_runner()), "tessaren-host-setup", "apply-system", "--user",
                 "a b"};
  // A command of the script that reads its standard input finds nothing there: the rest of the
  // script was read before it started.
  launch.stdin_data = "printf '%s|' \"$0\" \"$@\"; echo\nif read -r line; then echo \"read: $line\"; fi\necho end\n";
  auto child = base::Child::spawn(launch);
  ASSERT_TRUE(child) << child.error();
  const auto ran = child->wait();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->out, "tessaren-host-setup|apply-system|--user|a b|\nend\n");
}

TEST_F(HostSetup, CheckOnlySwitchesEveryPreparationOff) {
  HostPreparation::Options timing;
  timing.check_only = true;
  timing.launch_delay = std::chrono::milliseconds(10);
  timing.sudo = stand_in("sudo", "exit 0");
  timing.pkexec = stand_in("pkexec", "exit 0");
  use(timing);
  const json refused = answer_of(prep_->host_apply(nullptr));
  EXPECT_EQ(refused, (json{{"ok", false}, {"error", std::string(kHostSetupOff)}}));
  prep_->host_setup_launch_flow(nullptr);
  EXPECT_FALSE(fs::exists(calls()));
  EXPECT_NE(log_text().find("[host-setup] check: needs root for ["), std::string::npos);
  EXPECT_FALSE(fs::exists(*prep_->host_setup_dir() / ("asked-" + timing.version)));
}

TEST_F(HostSetup, TheLaunchFlowAsksOncePerVersion) {
  HostPreparation::Options timing;
  timing.launch_delay = std::chrono::milliseconds(10);
  timing.version = "1.0.770";
  timing.bash = bash_without_user_step();
  timing.sudo = stand_in("sudo", "exit 1");
  timing.pkexec = stand_in("pkexec", "exit 126");
  use(timing);
  if (missing_items(answer_of(prep_->host_check()), root_items()).empty()) GTEST_SKIP() << "this computer lacks nothing the root step fixes";
  auto app = std::make_shared<shell::RecordingAppShell>();
  prep_->host_setup_launch_flow(app);
  EXPECT_EQ(test::slurp(*prep_->host_setup_dir() / "asked-1.0.770"), "1");
  EXPECT_NE(test::slurp(calls()).find("pkexec bash "), std::string::npos);
  const auto toasts = app->calls_of("emit");
  ASSERT_EQ(toasts.size(), 3u);  // finishing, password, closing
  EXPECT_TRUE(toasts[0].payload["message"].get<std::string>().starts_with("Tessaren is finishing setting up this computer ("));
  EXPECT_EQ(toasts[0].payload["duration"], 9000);
  EXPECT_EQ(toasts[2].payload["message"], "Setup was skipped. Tessaren Doctor can finish it any time.");

  // With the marker there, no root step is tried again under this version.
  fs::remove(calls());
  auto again = std::make_shared<shell::RecordingAppShell>();
  prep_->host_setup_launch_flow(again);
  EXPECT_EQ(test::slurp(calls()).find("sudo"), std::string::npos);
  EXPECT_TRUE(again->calls_of("emit").empty());
  const auto log = log_text();
  EXPECT_NE(log.find("[host-setup] check: needs root for ["), std::string::npos);
  EXPECT_NE(log.find("[host-setup] root step: \"cancelled\""), std::string::npos);
}

}  // namespace
}  // namespace td::desktop::parts
