#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/free_port.h"
#include "app_process.h"
#include "entry/loopback_listener.h"
#include "entry/session_adoption.h"

namespace td::entry {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::AppHome;
using testing::FakeDesktopShell;
using testing::read_file;
using testing::write_file;


// Whether a desktop session of this user is already running on the machine (the tests that
// depend on there being none, or on ours being the only one, are skipped then).
bool foreign_session_running() { return find_desktop_session("/proc", ::getuid()).has_value(); }

using testing::Listener;

std::uint16_t free_port() { return testing_support::free_port(); }

bool can_listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0;
  ::close(fd);
  return ok;
}

std::string ports_json(std::uint16_t proxy, std::uint16_t control, std::uint16_t cdp) {
  return nlohmann::ordered_json{{"code_server", 7380}, {"proxy", proxy}, {"control", control}, {"cdp", cdp},
                                {"hostname", "127.0.0.1"}}
      .dump(2);
}

TEST(EntryProcess, WithoutADesktopSessionAndArgumentsTheStartEndsWithStatusTwo) {
  if (foreign_session_running()) GTEST_SKIP() << "a desktop session of this user is running on this machine";
  AppHome app;
  for (const auto& display : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"DISPLAY", ""}}}) {
    const auto result = app.run({}, display);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "Velk Tessaren needs your desktop session, and none is running for this user (no DISPLAY or "
              "WAYLAND_DISPLAY, and no desktop shell found). Log in to the desktop, then start Tessaren from its "
              "menu.\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(app.config_dir()));  // ended before anything was prepared
  }
}

// A display number that no X server has, held for the test as X servers hold theirs: the lock file
// /tmp/.X<n>-lock names a live process (this one), so Xvfb, xvfb-run -a and every X server that
// starts meanwhile passes it by.
class UnusedDisplay {
 public:
  UnusedDisplay() {
    std::stringstream sockets;
    sockets << std::ifstream("/proc/net/unix").rdbuf();
    const std::string listening = sockets.str();
    for (int n = 200; n < 1200 && lock_.empty(); ++n) {
      const std::string socket = fmt::format("/tmp/.X11-unix/X{}", n);
      // A server's socket in the file system, or in the abstract namespace (which a server with a
      // /tmp of its own uses, reachable all the same).
      if (fs::exists(socket) || listening.find("@" + socket + "\n") != std::string::npos) continue;
      const std::string lock = fmt::format("/tmp/.X{}-lock", n);
      const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd < 0) continue;
      const std::string pid = fmt::format("{:10d}\n", ::getpid());
      const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      ::close(fd);
      if (!written) {
        ::unlink(lock.c_str());
        continue;
      }
      lock_ = lock;
      name_ = fmt::format(":{}", n);
    }
  }
  ~UnusedDisplay() {
    if (!lock_.empty()) ::unlink(lock_.c_str());
  }
  UnusedDisplay(const UnusedDisplay&) = delete;
  UnusedDisplay& operator=(const UnusedDisplay&) = delete;
  // Empty when every number of the range was taken.
  const std::string& name() const { return name_; }

 private:
  std::string lock_;
  std::string name_;
};

TEST(EntryProcess, AdoptsTheDesktopSessionOfTheSameUser) {
  if (foreign_session_running()) GTEST_SKIP() << "a desktop session of this user is running on this machine";
  const UnusedDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no display number was free";
  AppHome app;
  const FakeDesktopShell shell(
      app.dir(), "gnome-shell",
      {"HOME=/home/someone", "DISPLAY=" + display.name(), "XAUTHORITY=/run/shell/xauth", "XDG_SESSION_TYPE="});
  const fs::path cache = app.data() / "dev.velk.tessaren" / "WebKitCache";
  write_file(cache / "Version 16" / "Blobs" / "x", "stale");

  const auto result = app.run({});

  // The adopted display does not exist, so the application run cannot open it and ends with
  // its own status; everything before it has happened.
  EXPECT_EQ(result.status, 101);
  EXPECT_THAT(result.err,
              StartsWith("[startup] no DISPLAY/WAYLAND_DISPLAY: took the desktop session's (DISPLAY, XAUTHORITY)\n"));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(app.data() / "dev.velk.tessaren"));
  // APPDATA defaulted to XDG_CONFIG_HOME: the log and the ports live there
  EXPECT_THAT(read_file(app.log_file()), HasSubstr("=== Tessaren Desktop started at "));
  EXPECT_TRUE(fs::exists(app.ports_file()));
}

TEST(EntryProcess, BridgeModeEndsWithStatusOneAfterTheLogLine) {
  AppHome app;
  for (const auto& args : {std::vector<std::string>{"--bridge"}, std::vector<std::string>{"--x", "--bridge-only", "y"}}) {
    const auto result = app.run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, EndsWith("[tessaren] Starting in bridge-only mode (no WebView)\n"
                                     "[TD] Bridge-only mode not yet available\n"));
  }
  const std::string log = read_file(app.log_file());
  EXPECT_THAT(log, HasSubstr("\n=== Bridge-only mode ===\n"));
  EXPECT_THAT(log, HasSubstr("[app] BUILD_STAMP="));
}

TEST(EntryProcess, EmptyOrRelativeDataRootsAreRefusedBeforeAnythingIsMade) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {{{"APPDATA", ""}}, "APPDATA is set but empty"},
      {{{"APPDATA", "."}}, "APPDATA is '.', which is not an absolute path"},
      {{{"LOCALAPPDATA", "local"}}, "LOCALAPPDATA is 'local', which is not an absolute path"},
      {{{"XDG_CONFIG_HOME", "config"}}, "XDG_CONFIG_HOME is 'config', which is not an absolute path"},
      {{{"XDG_DATA_HOME", "./data"}}, "XDG_DATA_HOME is './data', which is not an absolute path"},
      {{{"HOME", "home"}}, "HOME is 'home', which is not an absolute path"},
  };
  for (const auto& c : cases) {
    AppHome app;
    const fs::path cwd = fs::current_path();
    const auto result = app.run({"--bridge"}, c.env);
    EXPECT_EQ(result.status, 2) << c.problem;
    EXPECT_EQ(result.err, "[tessaren] refusing to start: " + c.problem + "; set it to an absolute folder or unset it\n");
    EXPECT_FALSE(fs::exists(app.config_dir()));
    EXPECT_TRUE(fs::is_empty(app.data()));
    for (const char* made : {".tessaren-desktop", "tessaren-desktop", "local", "config", "data", ".local"}) {
      EXPECT_FALSE(fs::exists(cwd / made) && fs::last_write_time(cwd / made) > fs::file_time_type::clock::now() -
                                                                               std::chrono::minutes(1))
          << made;
    }
  }

  // An empty XDG folder is an unset one: the defaults below HOME are used.
  AppHome app;
  const auto result = app.run({"--bridge"}, {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(fs::exists(app.home() / ".config/tessaren-desktop/tessaren-desktop.log"));
}

TEST(EntryProcess, DrainsPendingDeletionsBeforeThePorts) {
  AppHome app;
  const fs::path profile = app.data() / "dev.velk.tessaren" / "EBWebView";
  const fs::path outside = app.data() / "someone-else";
  write_file(profile / "Local Storage" / "leveldb", "x");
  write_file(outside / "keep", "x");
  write_file(app.config_dir() / "pending-deletions.json", nlohmann::json({profile.string(), outside.string()}).dump());

  const auto result = app.run({"--bridge"});

  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_THAT(result.err, HasSubstr("[deferred-delete]   refused (not inside the application's folders): " +
                                    outside.string() + "\n"));
  EXPECT_FALSE(fs::exists(app.config_dir() / "pending-deletions.json"));
  EXPECT_THAT(result.err, HasSubstr("[deferred-delete] draining 2 queued path(s)\n"));
  EXPECT_THAT(read_file(app.log_file()), HasSubstr(" [deferred-delete]   OK (attempt 1): " + profile.string() + "\n"));
}

TEST(EntryProcess, AnotherInstanceOnTheControlPortKeepsThePortsAsTheyAre) {
  AppHome app;
  const Listener running_instance;
  // Deliberately not in the written form, so that any rewrite shows.
  const std::string ports = nlohmann::ordered_json{{"code_server", 7380}, {"proxy", free_port()},
                                                   {"control", running_instance.port}, {"cdp", free_port()},
                                                   {"hostname", "127.0.0.1"}}
                                .dump();
  write_file(app.ports_file(), ports);

  const auto result = app.run({"--bridge"});

  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr(fmt::format("[ports] control :{} already answering - another Velk Tessaren is "
                                                "running; skipping port resolve/save (the singleton plugin will "
                                                "focus it and exit us)\n",
                                                running_instance.port)));
  EXPECT_THAT(result.err, Not(HasSubstr("RESOLVED")));
  EXPECT_EQ(read_file(app.ports_file()), ports);
}

TEST(EntryProcess, BusyAndDriftedPortsAreResolvedBeforeAnyWebView) {
  AppHome app;
  const Listener busy;
  const std::uint16_t drifted_control = free_port();
  const bool control_default_free = can_listen_on(47084);
  write_file(app.ports_file(), ports_json(busy.port, drifted_control, free_port()));

  const auto result = app.run({"--bridge"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, Not(HasSubstr("already answering")));

  // Every reported change is what the saved file now holds.
  const auto saved = nlohmann::json::parse(read_file(app.ports_file()));
  std::map<std::string, std::pair<int, int>> changes;
  std::istringstream lines(result.err);
  for (std::string line; std::getline(lines, line);) {
    char name[16] = {};
    int from = 0, to = 0;
    if (std::sscanf(line.c_str(), "[ports] RESOLVED (pre-webview): %15s %d -> %d (old port unavailable)", name, &from,
                    &to) != 3) {
      continue;
    }
    changes[name] = {from, to};
    EXPECT_EQ(saved[name], to) << line;
  }
  ASSERT_TRUE(changes.contains("proxy")) << result.err;
  EXPECT_EQ(changes["proxy"].first, busy.port);
  EXPECT_NE(changes["proxy"].second, busy.port);
  if (control_default_free) {
    EXPECT_EQ(changes["control"], (std::pair<int, int>{drifted_control, 47084}));
  }
}

TEST(EntryProcess, LogAboveFiveMillionBytesIsRotatedAtStart) {
  for (const std::size_t size : {std::size_t{5'000'001}, std::size_t{5'000'000}}) {
    SCOPED_TRACE(size);
    AppHome app;
    write_file(app.log_file(), std::string(size, 'x'));

    EXPECT_EQ(app.run({"--bridge"}).status, 1);

    const fs::path old = app.config_dir() / "tessaren-desktop.log.old";
    if (size > 5'000'000) {
      ASSERT_TRUE(fs::exists(old));
      EXPECT_EQ(fs::file_size(old), size);
      EXPECT_THAT(read_file(app.log_file()), StartsWith("\n=== Tessaren Desktop started at "));
    } else {
      EXPECT_FALSE(fs::exists(old));
      EXPECT_GT(fs::file_size(app.log_file()), size);
    }
  }
}

TEST(EntryProcess, WslInstallRunEndsBeforeTheLogIsPrepared) {
  AppHome app;
  const fs::path work = app.dir() / "wsl work";
  const auto result = app.run({"--wsl-install", "\"" + work.string() + "\""});
  EXPECT_EQ(result.status, 1);  // there is no WSL tool to run on Linux
  EXPECT_EQ(read_file(work / "wsl-install.out"), "could not start wsl.exe: No such file or directory");
  EXPECT_EQ(read_file(work / "wsl-install.rc"), "1");
  EXPECT_FALSE(fs::exists(app.log_file()));
}

TEST(EntryProcess, CompanionInstallerRunIsAHelperRunWithStatusZero) {
  AppHome app;
  // A handed-over installer that cannot start (not executable) is logged; the status stays 0.
  const fs::path installer = app.dir() / "setup.exe";
  std::ofstream(installer) << "MZ";
  const auto result = app.run({"--check-and-upgrade-vb", "--bundled-version", "2.0", "--bundled-installer",
                               installer.string()});
  EXPECT_EQ(result.status, 0);
  const std::string log = read_file(app.log_file());
  EXPECT_THAT(log, HasSubstr("[vb-check] installer ran tessaren.exe --check-and-upgrade-vb (a helper run, not a start)\n"));
  EXPECT_THAT(log, Not(HasSubstr("=== Tessaren Desktop started at")));
  EXPECT_THAT(log, HasSubstr(" [vd-install] installed vb = <none> ; bundled = 2.0\n"));
  EXPECT_THAT(log, HasSubstr(" [vd-install] vb installer failed to run: Permission denied (continuing)\n"));
  EXPECT_FALSE(fs::exists(app.ports_file()));
}

// The holder run answers before anything of a start happens: a picture that is not there is refused.
TEST(EntryProcess, ClipboardRunComesFirstAndRefusesAMissingPicture) {
  AppHome app;
  const auto result = app.run({"--clipboard-hold", "x.png"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "no file x.png\n");
  EXPECT_FALSE(fs::exists(app.config_dir()));
}

TEST(EntryProcess, ClipboardGetWithoutADisplayPrintsNothing) {
  AppHome app;
  const auto result = app.run({"--clipboard-get"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(app.config_dir()));
}

}  // namespace
}  // namespace td::entry
