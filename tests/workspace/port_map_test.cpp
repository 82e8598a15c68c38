// The port map behind GET /ports/all: the socket-table and helper readers, the owner scan over a
// fixture /proc and over real listeners (this process's own, another program's, and one moved
// into a machine.slice control group as the workspace's processes are), and the naming of each
// workspace port.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/port_config.h"
#include "net/loopback_test_support.h"
#include "services_surroundings.h"
#include "shell/temp_dir.h"
#include "support/requirement.h"
#include "workspace/ports/listening_sockets.h"
#include "workspace/ports/port_map.h"
#include "workspace/ports/port_names.h"

namespace td::workspace {
namespace {

using nlohmann::json;
using testing::ScriptedMachine;
using testing::WorkspaceEnv;
namespace fs = std::filesystem;

std::string table_row(int slot, const std::string& local, const std::string& state, std::uint64_t inode) {
  return fmt::format("  {:3}: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
                     "0000000000000000 100 0 0 10 0\n",
                     slot, local, state, inode);
}
// Put before the rows as in the kernel's tables, so the reader also has to pass over a line that
// is not a socket.
constexpr std::string_view kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A /proc of our own making: socket tables and processes with descriptors, cgroups and command
// lines.
class FixtureProc {
 public:
  // mkdtemp fills in the X characters in place, so the pattern has to be a writable array and not
  // a string literal.
  FixtureProc() {
    char pattern[] = "/tmp/td-proc-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "net");
  }
  // remove_all deletes symlinks themselves without following them, so the descriptor links to
  // /dev/null and to socket names do not lead it out of the folder.
  ~FixtureProc() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

  // The tcp6 file is written just when rows for it are given; a test that passes one argument
  // therefore also runs the scan with no IPv6 table present.
  void tables(const std::string& tcp, const std::string& tcp6 = {}) {
    testing::write_file(root_ / "net/tcp", std::string(kHeading) + tcp);
    if (!tcp6.empty()) testing::write_file(root_ / "net/tcp6", std::string(kHeading) + tcp6);
  }
  // Adds one process folder whose links and files stand for what the scan reads. Call it once per
  // pid: create_symlink throws when the descriptor link already exists. An empty socket list still
  // leaves descriptor 0, which is not a socket.
  void process(std::uint32_t pid, const std::string& cgroup, const std::vector<std::uint64_t>& sockets,
               const std::string& cmdline = {}) {
    const fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir / "fd");
    int fd = 3;
    // The link target is the text the kernel shows for a socket descriptor, such as
    // "socket:[501]". The links dangle, so they have to be read as links and not opened. Numbering
    // starts at 3, which keeps clear of the descriptor 0 made below.
    for (std::uint64_t inode : sockets) fs::create_symlink(fmt::format("socket:[{}]", inode), dir / "fd" / std::to_string(fd++));
    fs::create_symlink("/dev/null", dir / "fd" / "0");
    testing::write_file(dir / "cgroup", cgroup);
    testing::write_file(dir / "cmdline", cmdline);
  }

 private:
  fs::path root_;
};

// Feeds three text parsers good and malformed lines together, so that a bad line has to be dropped
// without losing the good ones around it.
TEST(PortMapReaders, SocketTablesHelperLinesAndWorkspaceOutput) {
  const std::string table = std::string(kHeading) + table_row(0, "0100007F:1F90", "0A", 111) +  // 8080 listening
                            table_row(1, "0100007F:0BB8", "01", 222) +                        // established
                            table_row(2, "00000000:0035", "0A", 0) +                          // inode 0
                            table_row(3, "0100007F:zz", "0A", 333) +                          // no port
                            "   4: short line 0A\n" + table_row(5, "0100007F:0050", "0A", 111);  // same inode again
  // Inode 111 is listed twice, first with port 0x1F90 (8080) and last with 0x0050 (80); the later
  // row replaces the earlier. The established row, inode 0, the unreadable port and the short line
  // add nothing.
  EXPECT_EQ(listening_inodes(table), (std::map<std::uint64_t, std::uint16_t>{{111, 80}}));
  EXPECT_TRUE(listening_inodes("").empty());

  // The text has the port first and the pid second, while HelperListener starts with the pid. A
  // plus sign is accepted, a missing control group becomes empty and extra words are ignored. A
  // word for a port, 70000 (above 65535) and pid -1 each drop their line.
  EXPECT_EQ(parse_helper_listeners("631 512 /system.slice/cups.service\n+8080 +77\nx 1 /a\n70000 1 /b\n22 -1 /c\n"
                                   "53 99 /machine.slice/systemd-nspawn@Velk-Workspace.service extra\n"),
            (std::vector<HelperListener>{{512, 631, "/system.slice/cups.service"},
                                         {77, 8080, ""},
                                         {99, 53, "/machine.slice/systemd-nspawn@Velk-Workspace.service"}}));

  // These lines are bare hex ports: 1F90 is 8080, 0035 is 53 and 1c28 is 7208. Blanks, a carriage
  // return, a plus sign and lower case pass; 10000 is 65536 and does not fit a port. Order and
  // repeats are kept, so merging equal ports is left to the caller.
  EXPECT_EQ(parse_distro_ports(" 1F90\n0035\r\n+1c28\n\nnope\n10000\n1F90\n"),
            (std::vector<std::uint16_t>{8080, 53, 7208, 8080}));
}

// Checks the two decisions made for a port by themselves: which name it gets from its number or
// its owner's command line, and whether its row is shown.
TEST(PortMapNames, ExtraNamesAndVisibility) {
  struct Case {
    std::uint16_t port;
    std::string command_line;
    std::optional<std::string> name;
  };
  // A name tied to the port number wins over a widget tag, as 24689 shows, and 24690 is past that
  // range. From a command line the first tag counts and is cut at the underscore: "clock_2" gives
  // "clock", while "cpu-load-7" stays whole. An empty name before the underscore or at the end
  // gives none.
  for (const Case& c : std::initializer_list<Case>{
           {24680, "", "Velk Bridge direct API"},
           {24689, "node tessaren-widget-clock", "Velk Bridge direct API"},
           {24690, "", std::nullopt},
           {3000, "python3 serve.py --name tessaren-widget-clock_2 tessaren-widget-other", "Widget: clock"},
           {3000, "node tessaren-widget-cpu-load-7 x", "Widget: cpu-load-7"},
           {3000, "node tessaren-widget-", std::nullopt},
           {3000, "node tessaren-widget-_x", std::nullopt},
       }) {
    EXPECT_EQ(port_name_from(c.port, c.command_line), c.name) << c.port << " " << c.command_line;
  }

  // The arguments after the owner kind are the owner's pid, this process's pid, the port and the
  // known host ports. Being our own pid or a known port hides a row just for an outside owner: the
  // inside case below matches on both and is still shown. An unknown owner is shown too.
  const std::set<std::uint16_t> known{47084, 8770};
  EXPECT_EQ(linux_backend_port_view(OwnerKind::outside_workspace, 10, 10, 5000, known), PortView::hide);
  EXPECT_EQ(linux_backend_port_view(OwnerKind::outside_workspace, 11, 10, 8770, known), PortView::hide);
  EXPECT_EQ(linux_backend_port_view(OwnerKind::outside_workspace, 11, 10, 631, known), PortView::show_outside_note);
  EXPECT_EQ(linux_backend_port_view(OwnerKind::inside_workspace, 10, 10, 8770, known), PortView::show);
  EXPECT_EQ(linux_backend_port_view(OwnerKind::unknown, 0, 10, 631, known), PortView::show);
}

TEST(PortMapNames, WorkspaceRowsByOwner) {
  FixtureProc proc;
  // The explicit length 34 keeps the NUL bytes that separate arguments in a real cmdline file.
  // Without it the string would end after "node" and the widget tag would be lost.
  proc.process(40, "0::/machine.slice/systemd-nspawn@Velk-Workspace.service/payload\n", {},
               std::string("node\0/srv/tessaren-widget-clock_2\0", 34));
  proc.process(41, "0::/machine.slice/x\n", {}, "tessaren-widget-relay");
  // Covers the owner states a row can meet: outside, inside, an empty owner for 24685, our own pid
  // 7 on 5000, and a known host port on 47084. Port 9999 is left out of the map on purpose.
  const ListenerOwners owners{{631, ListenerOwner{false, 1}},  {3000, ListenerOwner{true, 40}},
                              {8765, ListenerOwner{true, 41}}, {24685, std::nullopt},
                              {5000, ListenerOwner{false, 7}}, {47084, ListenerOwner{false, 2}}};
  BackendContext context;
  // The context holds a pointer, so the owners map has to outlive every row built from it.
  context.owners = &owners;
  context.own_pid = 7;
  context.known_host_ports = {47084};
  context.code_server = 7380;
  context.mirrored = true;
  context.proc = proc.root();

  // Captures the context by reference, so the change of the mirrored flag further down reaches the
  // later calls. The result is empty for a hidden port, which is why the rows below are
  // dereferenced.
  auto row = [&](std::uint16_t port) { return workspace_port_row(port, context); };
  EXPECT_EQ(*row(631), (json{{"port", 631},
                             {"service", "Program on this computer, outside the workspace"},
                             {"description", kOutsideDescription},
                             {"status", "listening"},
                             {"proxied_url", "http://localhost:7380/proxy/631/"},
                             {"direct_url", "http://localhost:631"}}));
  // The owner is pid 40, whose cmdline carries "tessaren-widget-clock_2"; the name comes from
  // reading that file under the fixture's root.
  EXPECT_EQ((*row(3000))["service"], "Widget: clock");
  EXPECT_EQ((*row(3000))["description"], kWidgetDescription);
  // A name from the table stays, whatever the owner's command line says.
  EXPECT_EQ((*row(8765))["service"], "Relay: WebSocket");
  EXPECT_EQ((*row(24685))["service"], "Velk Bridge direct API");
  EXPECT_EQ((*row(7380))["service"], "Code Editor (code-server)");
  // A port with no entry among the owners is still listed, under the fallback name and
  // description.
  EXPECT_EQ(*row(9999), (json{{"port", 9999},
                              {"service", "Unknown service"},
                              {"description", kUnknownDescription},
                              {"status", "listening"},
                              {"proxied_url", "http://localhost:7380/proxy/9999/"},
                              {"direct_url", "http://localhost:9999"}}));
  EXPECT_FALSE(row(5000)) << "this process's own listener";
  EXPECT_FALSE(row(47084)) << "a known host port";
  // Port 53 has no direct address even while the machine is mirrored, unlike 631 and 9999 above.
  EXPECT_FALSE(row(53)->contains("direct_url"));
  EXPECT_EQ((*row(53))["service"], "DNS resolver");
  // Without mirroring the host's localhost does not reach the workspace's ports, so the direct
  // address goes away for 9999, which had one a moment ago.
  context.mirrored = false;
  EXPECT_FALSE(row(9999)->contains("direct_url"));
}

// The scan matches socket inodes from the tables with descriptor links of processes, and turns to
// the helper for ports left without an owner. The control group decides whether an owner is inside
// the workspace.
TEST(PortOwners, FixtureProcAndTheHelperForWhatStaysUnknown) {
  FixtureProc proc;
  // Five sockets on four ports: 8080 on IPv4 (501) and IPv6 (504), 631 (502), 3000 (503) and 22
  // (505). The processes below hold 501, 503 and 504, so 631 and 22 are left for the helper.
  proc.tables(table_row(0, "0100007F:1F90", "0A", 501) + table_row(1, "0100007F:0277", "0A", 502) +
                  table_row(2, "0100007F:0BB8", "0A", 503),
              table_row(0, "00000000000000000000000001000000:1F90", "0A", 504) +
                  table_row(1, "00000000000000000000000001000000:0016", "0A", 505));
  proc.process(10, "0::/user.slice/session-1.scope\n", {501, 504});
  proc.process(20, "0::/machine.slice/systemd-nspawn@Velk-Workspace.service/payload\n", {503});
  fs::create_directories(proc.root() / "30");  // another user's process: no fd folder to read

  int helper_runs = 0;
  // The answer includes lines that must not change the result: a second owner for 631, one for
  // 8080, which the scan already settled, and one for 9999, which is in neither table.
  ListenerSources sources{proc.root(), [&]() -> std::optional<std::string> {
                            ++helper_runs;
                            return "631 900 /system.slice/cups.service\n631 901 /machine.slice/x\n"
                                   "22 1 /machine.slice/y.service\n8080 5 /system.slice/z\n9999 1 /a\n";
                          }};
  auto owners = linux_listen_port_owners(sources);
  // Two ports were unknown, yet one helper run serves both.
  EXPECT_EQ(helper_runs, 1);
  // The first helper line for 631 wins, so its owner is 900 and outside. Port 22 counts as inside
  // because its control group lies under /machine.slice/.
  EXPECT_EQ(owners, (ListenerOwners{{631, ListenerOwner{false, 900}},
                                    {3000, ListenerOwner{true, 20}},
                                    {8080, ListenerOwner{false, 10}},  // IPv4 and IPv6
                                    {22, ListenerOwner{true, 1}}}));

  // Nothing unknown: the helper is not asked. A helper that cannot run leaves owners unknown.
  proc.process(31, "", {502, 505});
  // Pid 31 now holds both sockets that had no owner, so its own folder answers before the helper
  // could. Its empty cgroup text counts as outside.
  EXPECT_EQ(linux_listen_port_owners(sources)[631], (ListenerOwner{false, 31}));
  EXPECT_EQ(helper_runs, 1);
  // Taking the process away makes 631 and 22 unknown again, which the next step needs for the
  // helper to matter.
  fs::remove_all(proc.root() / "31");
  sources.helper_listeners = [] { return std::optional<std::string>(); };
  EXPECT_EQ(linux_listen_port_owners(sources)[631], std::nullopt);
}

// Keeps the default way of running the helper and replaces just the proc folder, so the command
// line that reaches the helper is the one under test.
TEST(PortOwners, TheRootHelperIsAskedThroughSudo) {
  if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "sudo -n runs the helper only for root here";
  WorkspaceEnv env;
  // The scripted helper prints its line just when its first argument is --listeners; another
  // argument would get no listener back.
  env.respond("[[ $1 == --listeners ]] && printf '631 512 /system.slice/cups.service\\n'\n");
  FixtureProc proc;
  proc.tables(table_row(0, "0100007F:0277", "0A", 700));
  ListenerSources sources = default_listener_sources();
  // The fixture has a listening socket for 631 (0x0277) but no process folders, so the owner can
  // come from the helper alone.
  sources.proc = proc.root();
  EXPECT_EQ(linux_listen_port_owners(sources), (ListenerOwners{{631, ListenerOwner{false, 512}}}));
  EXPECT_EQ(env.helper_calls(), (std::vector<std::string>{"--listeners"}));
}

// A python listener on 127.0.0.1 (and ::1 when asked) at a port the system picks; its command
// line carries `tag`.
class Listener {
 public:
  // Starts the program and returns once its port is known, or throws after 60 seconds. The script
  // listens first, then writes the port to a temporary file and renames it, so a ready file that
  // exists is complete. The IPv6 socket reuses the port the system chose for IPv4.
  explicit Listener(const fs::path& dir, const std::string& tag, bool both_families = false) {
    const fs::path ready = dir / ("ready-" + tag);
    const std::string script =
        "import socket, sys, time\n"
        "a = socket.socket(); a.bind(('127.0.0.1', 0)); a.listen()\n"
        "port = a.getsockname()[1]\n"
        "if sys.argv[3] == 'both':\n"
        "    b = socket.socket(socket.AF_INET6); b.bind(('::1', port)); b.listen()\n"
        "open(sys.argv[1] + '.tmp', 'w').write(str(port))\n"
        "import os; os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
        "time.sleep(600)\n";
    // With -c, python's sys.argv[1] is the ready path, [2] the tag and [3] the family choice. The
    // script does not read the tag; it is passed so that it shows in /proc/<pid>/cmdline.
    base::ChildLaunch launch{.argv = {"python3", "-c", script, ready.string(), tag, both_families ? "both" : "one"}};
    launch.stdout_mode = base::OutputMode::discard;
    launch.kill_grace = std::chrono::milliseconds(200);
    auto child = base::Child::spawn(launch);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    if (!testing::eventually([&] { return fs::exists(ready); }, std::chrono::seconds(60))) {
      throw std::runtime_error("listener did not start");
    }
    port_ = static_cast<std::uint16_t>(std::stoi(testing::read_file(ready)));
  }
  std::uint16_t port() const { return port_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_->pid()); }

 private:
  // Empty until the spawn has succeeded, so pid() is valid on a fully constructed listener.
  std::optional<base::Child> child_;
  std::uint16_t port_ = 0;
};

// A control group under machine.slice of the host's cgroup v2 hierarchy, where the workspace's
// processes live; removed again with whatever this test made.
class MachineSliceGroup {
 public:
  MachineSliceGroup() {
    // A unified host, or the "unified" part of a hybrid one.
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      // The root that has cgroup.procs is the cgroup v2 one. If neither has it, both paths stay
      // empty, usable() is false and the destructor has nothing to remove.
      if (fs::exists(fs::path(root) / "cgroup.procs")) {
        root_ = root;
        break;
      }
    }
    if (root_.empty()) return;
    // create_directory returns true just when it made the folder. A machine.slice that was already
    // there gives false and is therefore left in place by the destructor.
    made_slice_ = fs::create_directory(root_ / "machine.slice", error_);
    // The pid keeps test programs running at the same time from sharing a group.
    group_ = root_ / "machine.slice" / fmt::format("td-ports-test-{}.scope", ::getpid());
    fs::create_directory(group_, error_);
  }
  // A control group is removed with rmdir on its folder, since the kernel's files inside cannot be
  // deleted one by one. It works just on a group without live processes, so an adopted process has
  // to end first; the inner group goes before the slice.
  ~MachineSliceGroup() {
    if (group_.empty()) return;
    ::rmdir(group_.c_str());
    if (made_slice_) ::rmdir((root_ / "machine.slice").c_str());
  }
  // The kernel creates cgroup.procs in a new group by itself, so finding the file shows that the
  // folder was made and is a real control group.
  bool usable() const { return !group_.empty() && fs::exists(group_ / "cgroup.procs"); }
  // Writing a pid to cgroup.procs moves that whole process. The result is read back from the
  // process's own cgroup file, so a refused move returns false.
  bool adopt(std::uint32_t pid) {
    testing::write_file(group_ / "cgroup.procs", std::to_string(pid));
    return testing::read_file(fmt::format("/proc/{}/cgroup", pid)).find("/machine.slice/") != std::string::npos;
  }

 private:
  fs::path root_;
  fs::path group_;
  bool made_slice_ = false;
  std::error_code error_;
};

// Sets up three real listeners to tell apart: another program outside the workspace, a program
// moved into machine.slice, and this process itself. The scan and the whole map are then run
// against the same three.
class RealListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "moving a process into machine.slice needs root";
    if (!slice_.usable()) TD_REQUIREMENT_MISSING() << "no writable cgroup v2 hierarchy";
    char pattern[] = "/tmp/td-listeners-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    outside_.emplace(dir_, "plain-server", true);
    inside_.emplace(dir_, "tessaren-widget-clock_2");
    // The listener already has its socket open when it is moved. The owner scan has to go by the
    // group the process is in now, not by where it was started.
    ASSERT_TRUE(slice_.adopt(inside_->pid()));
    // Made after the children: the test's sockets are not close-on-exec, and a child holding one
    // would own it too.
    own_.emplace();
  }
  // Runs before the members are destroyed, so the inside listener is gone by the time slice_
  // removes its group. After a set-up that stopped early the listeners and dir_ are still empty
  // and nothing is done.
  void TearDown() override {
    outside_.reset();
    inside_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Declared first and so destroyed last, after the listeners that may still be in the group.
  MachineSliceGroup slice_;
  fs::path dir_;
  std::optional<Listener> outside_;
  std::optional<Listener> inside_;
  std::optional<td::test::PortHolder> own_;
};

TEST_F(RealListeners, OwnerScanTellsTheWorkspaceFromTheHost) {
  // The helper gives no answer here, so each owner expected below has to come from reading /proc
  // directly.
  ListenerSources sources{"/proc", [] { return std::optional<std::string>(); }};
  auto owners = linux_listen_port_owners(sources);
  EXPECT_EQ(owners[own_->port()], (ListenerOwner{false, static_cast<std::uint32_t>(::getpid())}));
  // This program listens on IPv4 and IPv6 at one port, and the two sockets come out as a single
  // owner.
  EXPECT_EQ(owners[outside_->port()], (ListenerOwner{false, outside_->pid()}));
  EXPECT_EQ(owners[inside_->port()], (ListenerOwner{true, inside_->pid()}));

  auto has = [](const std::vector<std::uint16_t>& ports, std::uint16_t port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  };
  // The extra ports are those this process listens on itself, minus the ones passed in; the other
  // program's port is left out.
  EXPECT_TRUE(has(host_extra_ports({}), own_->port()));
  EXPECT_FALSE(has(host_extra_ports({}), outside_->port()));
  EXPECT_FALSE(has(host_extra_ports({own_->port()}), own_->port()));
}

// Builds the complete map from live sockets, with ports this process holds in the roles of the
// control API and code-server.
TEST_F(RealListeners, TheMapOfARunningHost) {
  // The workspace's socket tables are the host's (shared network): the helper reads the real
  // ones with the real command.
  ScriptedMachine machine;
  machine.rules("if on '/proc/net/tcp'; then " + std::string(kDistroListenersCommand) + "; fi\n");
  td::test::PortHolder control;
  td::test::PortHolder code_server;
  base::PortConfig ports = base::get_runtime_ports();
  ports.control = control.port();
  // Nobody listens on this port, which is why the proxy row is expected to be down while the
  // control row is listening.
  ports.proxy = td::test::free_port();
  ports.code_server = code_server.port();
  base::set_runtime_ports(ports);

  PortMapSources sources = default_port_map_sources();
  // Zero stands for no bound discovery port, and the row then shows 47080. The later test sets
  // 48080 and gets that number instead.
  sources.discovery_bound = 0;
  // The holder of the editor port stands in for the front; code-server answers behind it.
  sources.editor_up = [] { return true; };
  json map = port_map_detail(sources);

  EXPECT_EQ(map["ok"], true);
  EXPECT_EQ(map["hostname"], ports.hostname);
  EXPECT_EQ(map["mirrored"], true);
  const json& frontend = map["frontend"];
  // Has to stop the test if rows are missing: indexing a const json array past its end is
  // undefined. More than six rows are expected, since this process's other listeners follow the
  // fixed ones.
  ASSERT_GE(frontend.size(), 6u) << map.dump(2);
  const std::vector<std::pair<std::string, std::uint16_t>> named{
      {"Control API", control.port()}, {"Workspace Proxy", ports.proxy}, {"DevTools port (not used on Linux)", ports.cdp},
      {"Discovery", 47080},            {"Tessaren direct API", 8770},   {"Velk Bridge liveness beacon", 9001}};
  for (std::size_t i = 0; i < named.size(); ++i) {
    EXPECT_EQ(frontend[i]["service"], named[i].first);
    EXPECT_EQ(frontend[i]["port"], named[i].second);
  }
  EXPECT_EQ(frontend[0]["status"], "listening");
  EXPECT_EQ(frontend[0]["editable"], true);
  EXPECT_EQ(frontend[1]["status"], "down");
  EXPECT_EQ(frontend[3]["editable"], false);
  EXPECT_EQ(frontend[3]["dynamic"], true);
  EXPECT_EQ(frontend[4]["dynamic"], false);

  // Keyed by port for lookup. A repeated port would be silently overwritten here, so repeats are
  // checked on the array itself further down.
  std::map<std::uint16_t, json> host_rows, workspace_rows;
  for (const json& row : frontend) host_rows[row["port"].get<std::uint16_t>()] = row;
  for (const json& row : map["backend"]) workspace_rows[row["port"].get<std::uint16_t>()] = row;
  // This process's listener that is none of the named ones.
  EXPECT_EQ(host_rows[own_->port()]["service"], "Other Tessaren port");
  EXPECT_EQ(host_rows[own_->port()]["status"], "listening");

  // contains() is used because operator[] on the map would insert an empty row for a missing port.
  EXPECT_FALSE(workspace_rows.contains(own_->port()));
  EXPECT_FALSE(workspace_rows.contains(control.port()));
  EXPECT_EQ(workspace_rows[outside_->port()]["service"], "Program on this computer, outside the workspace");
  EXPECT_EQ(workspace_rows[outside_->port()]["description"], kOutsideDescription);
  EXPECT_EQ(workspace_rows[inside_->port()]["service"], "Widget: clock");
  EXPECT_EQ(workspace_rows[inside_->port()]["direct_url"], fmt::format("http://localhost:{}", inside_->port()));
  // For a missing port operator[] inserts a null json, so equality with json() shows that there
  // was no row.
  EXPECT_EQ(workspace_rows[code_server.port()], json());  // this process holds it here: ours, hidden
  // Starting at 0 with a strict comparison rules out port 0, repeated ports and wrong order in one
  // pass.
  std::uint16_t previous = 0;
  for (const json& row : map["backend"]) {
    EXPECT_LT(previous, row["port"].get<std::uint16_t>()) << "ascending, one row per port";
    previous = row["port"].get<std::uint16_t>();
  }
  EXPECT_EQ(map["_explain"]["mirrored"].get<std::string>().substr(0, 40), "The workspace machine shares this Linux ");
}

// Runs with replaced sources, so no workspace is needed: first the command that lists its ports
// fails, then it succeeds with a repeated line.
TEST(PortMap, AFailingWorkspaceCommandLeavesOnlyTheBackendEmpty) {
  PortMapSources sources = default_port_map_sources();
  sources.workspace_exec = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("the workspace is stopped"));
  };
  // Socket tables of their own: a program of another test holding one of the fixed ports on this
  // computer would otherwise hide that port's workspace row.
  testing_support::TempDir proc;
  std::filesystem::create_directories(proc.path() / "net");
  for (const char* table : {"tcp", "tcp6"}) {
    std::ofstream(proc.path() / "net" / table) << "  sl  local_address rem_address   st tx_queue rx_queue\n";
  }
  sources.listeners.proc = proc.path();
  sources.listeners.helper_listeners = [] { return std::optional<std::string>(); };
  // With no port answering, the fixed rows are down and the code-server probe fails too, which
  // makes mirrored false.
  sources.listening = [](std::uint16_t) { return false; };
  sources.discovery_bound = 48080;
  json map = port_map_detail(sources);
  EXPECT_EQ(map["ok"], true);
  // The failure shows as an empty array rather than null or a missing key, and "ok" stays true.
  EXPECT_EQ(map["backend"], json::array());
  EXPECT_EQ(map["mirrored"], false);
  EXPECT_EQ(map["frontend"][3]["port"], 48080);
  EXPECT_EQ(map["frontend"][0]["status"], "down");
  EXPECT_EQ(map["_explain"]["mirrored"],
            "The workspace machine's code-server port isn't answering on the host loopback. Backend ports are only "
            "reachable via the /proxy/{port}/ path on code-server, not directly on localhost.");
  const std::string discovery = map["_explain"]["discovery"].get<std::string>();
  // Five line breaks mean the discovery explanation has six lines.
  EXPECT_EQ(std::count(discovery.begin(), discovery.end(), '\n'), 5);

  // The same lines twice (IPv4 and IPv6): one row.
  sources.workspace_exec = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::string("2329\n2329\n");
  };
  map = port_map_detail(sources);
  // Stops here if the count is wrong, before the first element is read. Hex 2329 is 9001, a port
  // that also has a fixed frontend row; with no host owner known, its workspace row stays.
  ASSERT_EQ(map["backend"].size(), 1u) << map.dump(2);
  EXPECT_EQ(map["backend"][0]["port"], 9001);
}

// Asks about the same number before and after the release, so the changed answer comes from the
// listener going away and not from a different port.
TEST(PortMap, ProbeAnswersOnlyForAListener) {
  td::test::PortHolder holder;
  const std::uint16_t port = holder.port();
  EXPECT_TRUE(port_listening(port));
  holder.release();
  EXPECT_FALSE(port_listening(port));
}

}  // namespace
}  // namespace td::workspace
