// Codex's workspace scripts run on this computer against a fixture home: the probe against the
// stand-in backend (idle, busy, ignoring interrupts, silent, socket gone) started by the stand-in
// runtime launcher, the switch through that launcher, the log's gate script, the orphan stop on
// real processes, and the gate watch end to end on a workspace whose backend lost its socket.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/codex/codex_boot_repair.h"
#include "ai/codex/codex_runtime.h"
#include "ai/mirror/codex_parked_heal.h"
#include "base/appdata_fixture.h"
#include "base/tasks.h"
#include "codex_backends.h"
#include "fixture_home.h"
#include "stopping_clock.h"
#include "support/run_on_tasks.h"
#include "ai/installed_session_scripts.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using td::test::run_on_tasks;

// Drives CodexRuntime and CodexGateWatcher through shell scripts and live processes, passing JSON
// reports from step to step. A test starts a backend on the older version kA with kB also
// installed, shapes its answers through a file beside its socket, then probes and hands the report
// to the gate or the swap. The backend's server.json under state_root is the shared record that
// both the scripts and the tests read, so start_backend has to come before anything that needs its
// pid or socket. Backends outlive the commands that start them, which is why the fixture's
// destructor kills them.
constexpr const char* kA = "26.414.0";
constexpr const char* kB = "26.415.1";

bool running(long pid) { return testing::backend_running(pid); }

// A killed process is gone only once the kernel has run its exit, which a loaded machine can put
// off for a moment after the signal was sent.
bool ended_soon(long pid) {
  // Ten seconds in all, polled every 20 ms on the steady clock so that a change of wall time
  // cannot move the deadline. A timeout comes back as false and leaves it to the caller to fail
  // the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A Codex.log line stamped at that time, in local time as the extension writes it.
std::string stamped_line(std::time_t at, const std::string& text) {
  // The stamp has 19 characters and its terminator, which fits the buffer. The milliseconds are
  // fixed; the gate tests below compare whole seconds, so the fraction does not show in their
  // results.
  std::tm local{};
  ::localtime_r(&at, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(stamp) + ".123 [info] " + text + "\n";
}

// A larger `ago` gives an older line. Callers join the lines oldest first, as a log grows.
std::string log_line(std::chrono::seconds ago, const std::string& text) {
  return stamped_line(std::time(nullptr) - ago.count(), text);
}

// Thrown out of a clock wait to leave watcher.run(). As a type of its own it cannot be confused
// with a real failure when EXPECT_THROW looks for it.
struct Stop {};

class CodexScripts : public td::test::AppDataTest {
 protected:
  CodexScripts() {
    // Both versions are installed from the start, so a backend on kA has a newer one to move to
    // and a backend on kB has none.
    home.put(".local/share/code-server/extensions/extensions.json", extensions({kA, kB}));
    for (const char* version : {kA, kB}) {
      const std::string path = native(version);
      // native() gives an absolute path while put() is handed one relative to the home, so the
      // home prefix and its slash are cut off.
      home.put(path.substr(home.home().string().size() + 1),
               fmt::format("#!/bin/sh\nexec /usr/bin/python3 {}/tests/standins/codex-app-server/app_server.py \"$@\"\n",
                           TD_SOURCE_DIR));
      // The file is run as a program, so it needs the execute bit. This call replaces the whole
      // mode: the owner gets read, write and execute, others nothing.
      fs::permissions(path, fs::perms::owner_all);
    }
    // create_symlink does not make parent folders, so the folder has to exist first.
    fs::create_directories(home.home() / ".local/bin");
    fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/standins/agent-clis/velk-codex-runtime",
                       home.home() / ".local/bin/velk-codex-runtime");
    // TMPDIR already names this folder, through tmpdir_ here and the export in sh(), but until now
    // nothing has created it.
    fs::create_directories(tmp);
  }
  // Runs while `home` still exists, because the recorded backends are found by reading the state
  // folder. Processes a test started without the launcher have no record there and are listed in
  // `strays`; SIGKILL is used as one of them ignores SIGTERM. A pid that has already ended just
  // makes kill fail, which is harmless here.
  ~CodexScripts() override {
    testing::kill_recorded_backends(state_root());
    for (long pid : strays) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  static std::string extensions(const std::vector<std::string>& versions) {
    json list = json::array();
    for (const auto& v : versions) list.push_back({{"identifier", {{"id", "openai.chatgpt"}}}, {"version", v}});
    // An unrelated extension whose version is higher than both Codex versions: a script that did
    // not select by id would report 2025.1.0 as installed or newer.
    list.push_back({{"identifier", {{"id", "ms-python.python"}}}, {"version", "2025.1.0"}});
    return list.dump();
  }
  // The version is part of the folder name, for example
  // ext/openai.chatgpt-26.414.0-linux-x64/bin/codex. The switch test compares this path with the
  // binary in server.json to tell which version runs.
  std::string native(const std::string& version) const {
    return (home.home() / fmt::format("ext/openai.chatgpt-{}-linux-x64/bin/codex", version)).string();
  }
  fs::path state_root() const { return home.home() / ".local/state/velk/codex-runtime"; }

  // Runs a command in the fixture workspace, its temporary files under the fixture.
  std::string sh(const std::string& command) {
    // The export comes first so that the command and its children inherit it. A failed run is
    // recorded as a test failure and gives an empty string, so a caller expecting "" still does
    // not pass by accident.
    auto out = td::ai::testing::session_script_slot().get()->exec("export TMPDIR=" + tmp.string() + "; " + command);
    EXPECT_TRUE(out) << command << ": " << out.error();
    return out ? *out : std::string();
  }
  // Starts a backend of this version through the launcher; its server.json.
  json start_backend(const std::string& version) {
    // The native path is in single quotes and stays literal, while $HOME is in double quotes for
    // the shell to expand. The trailing app-server is the argument the probe later reports in
    // `args`.
    sh("VELK_CODEX_NATIVE='" + native(version) + "' \"$HOME/.local/bin/velk-codex-runtime\" app-server");
    return server_json();
  }
  // Reads the record afresh on each call, so after a switch it describes the new backend. Keep the
  // earlier result if the old pid or socket is still needed.
  json server_json() const { return testing::recorded_backend(state_root()); }
  // What the backend answers: its threads and mode.
  void backend(const json& state, const json& behaviour) const {
    // The file is named after the socket with ".json" added, so the backend must already be
    // recorded. It can be rewritten while the backend runs, as the tests do between start and
    // probe.
    td::test::spit(state["socket"].get<std::string>() + ".json", behaviour.dump());
  }
  json probe(bool interrupt = false) {
    // With `interrupt` false the probe leaves running turns alone; with true it asks the backend
    // to stop them before reporting. A failed probe prints the log and yields a null JSON value.
    auto report = run_on_tasks(runtime->probe(interrupt));
    EXPECT_TRUE(report) << log_text();
    return report ? *report : json();
  }

  // Declaration order matters: `tmp` is computed from `home`, `tmpdir_` from `tmp`, and `runtime`
  // takes both `clock` and the home's runner. Destruction runs the other way, so the runtime goes
  // before what it was built from.
  testing::FixtureHome home;
  fs::path tmp = home.home().parent_path() / "t";
  td::test::ScopedEnv tmpdir_{"TMPDIR", tmp.string()};
  std::vector<long> strays;
  td::test::StoppingClock clock;
  RecoverySwitches switches;  // Codex care on, as in a new process
  // Its commands run in the fixture workspace, as the program's do in the workspace.
  std::unique_ptr<CodexRuntime> runtime = std::make_unique<CodexRuntime>(CodexRuntime::Boundaries{.clock = clock, .scripts = home.runner()});
};

// One thread with a finished and a running turn, and one idle thread. Just the first may be
// reported as busy, and the line break in its preview becomes a space, giving the title "Fix
// tests".
const json kBusy = {{"threads",
                     {{{"id", "0193a1b2-77aa"},
                       {"preview", "Fix\ntests"},
                       {"status", "active"},
                       {"turns", {{{"id", "u1"}, {"status", "completed"}}, {{"id", "u2"}, {"status", "inProgress"}}}}},
                      {{"id", "t2"}, {"preview", "Docs"}, {"status", "idle"}}}}};

TEST_F(CodexScripts, AnIdleBackendIsReadyAndSwitchesThroughTheLauncher) {
  const json a = start_backend(kA);
  ASSERT_TRUE(a.is_object());
  // Kept as text, and paired with the pid to identify the process: a pid can be reused, so
  // BadInputFoldsIntoDefaults expects a record with another start time to count as not alive.
  EXPECT_TRUE(a["start_ticks"].is_string());
  // The launcher keeps the WebSocket library the probe asks the backend with.
  EXPECT_TRUE(fs::exists(home.home() / ".local/share/velk/codex/runtime/vendor/websockets/__init__.py"));
  const json report = probe();
  EXPECT_EQ(report["installed"], json({kA, kB}));
  EXPECT_EQ(report["running"], kA);
  EXPECT_EQ(report["newer_installed"], kB);
  EXPECT_EQ(report["alive"], true);
  EXPECT_EQ(report["socket_ok"], true);
  // Tells an empty busy list that the backend confirmed from one where it gave no answer; the
  // silent backend's report lacks this key.
  EXPECT_EQ(report["probed"], true);
  EXPECT_EQ(report["busy"], json::array());
  EXPECT_EQ(report["pid"], a["pid"]);
  EXPECT_EQ(report["args"], json({"app-server"}));
  // Stops the test here if the gate is not ready, since the swap below is meant to act on a ready
  // report.
  ASSERT_EQ(codex_runtime_gate(report).kind, CodexGate::Kind::ready);

  // As the boot repair hands the report on to the switch.
  const auto switched = run_on_tasks(runtime->swap(json(report)));
  ASSERT_TRUE(switched) << switched.error();
  // Messages drop the last part of the version: 26.414.0 is shown as 26.414.
  EXPECT_EQ(*switched, "Codex backend switched 26.414 -> 26.415");
  const json b = server_json();
  EXPECT_EQ(b["binary"], native(kB));
  EXPECT_TRUE(ended_soon(a["pid"].get<long>()));
  EXPECT_TRUE(running(b["pid"].get<long>()));
  const json after = probe();
  EXPECT_EQ(after["running"], kB);
  // The key is present and holds JSON null: kB is the highest installed version, so there is
  // nothing to move to and the gate turns from ready to consistent.
  EXPECT_EQ(after["newer_installed"], nullptr);
  EXPECT_EQ(codex_runtime_gate(after).kind, CodexGate::Kind::consistent);
}

TEST_F(CodexScripts, ABusyBackendIsInterruptedUntilIdle) {
  const json a = start_backend(kA);
  backend(a, kBusy);
  // This probe does not interrupt, so the turn is still running when the second probe looks for
  // it.
  const CodexGate gate = codex_runtime_gate(probe());
  ASSERT_EQ(gate.kind, CodexGate::Kind::blocked);
  EXPECT_EQ(gate.busy, (std::vector<CodexBusyThread>{{"0193a1b2-77aa", "Fix tests"}}));

  const json report = probe(true);
  EXPECT_EQ(report["interrupted"], json({{{"id", "0193a1b2-77aa"}, {"title", "Fix tests"}}}));
  EXPECT_EQ(report["busy"], json::array());
  EXPECT_FALSE(report.contains("interrupt_errors"));
  EXPECT_EQ(codex_runtime_gate(report).kind, CodexGate::Kind::ready);
  // The backend's own record of the requests it got, which shows that the interrupt reached it and
  // was not just claimed in the report.
  const std::string calls = td::test::slurp(a["socket"].get<std::string>() + ".json.calls");
  EXPECT_NE(calls.find("turn/interrupt"), std::string::npos);
}

TEST_F(CodexScripts, ABackendThatIgnoresInterruptsStaysBlocked) {
  const json a = start_backend(kA);
  json behaviour = kBusy;
  behaviour["mode"] = "ignore_interrupts";
  backend(a, behaviour);
  const json report = probe(true);
  // `interrupted` lists the threads that were asked to stop, `busy` those still running
  // afterwards. Here the same thread is in both, and the gate stays blocked because of the second
  // list.
  EXPECT_EQ(report["interrupted"].size(), 1u);
  EXPECT_EQ(report["busy"].size(), 1u);
  EXPECT_EQ(codex_runtime_gate(report).kind, CodexGate::Kind::blocked);
}

TEST_F(CodexScripts, ASilentBackendAndAGoneSocket) {
  const json a = start_backend(kA);
  backend(a, {{"mode", "silent"}});
  const json silent = probe();
  EXPECT_EQ(silent["probe_error"], "timeout initialize");
  // Checked with contains() because operator[] on a const JSON object requires the key to exist.
  EXPECT_FALSE(silent.contains("probed"));
  const CodexGate gate = codex_runtime_gate(silent);
  EXPECT_EQ(gate.kind, CodexGate::Kind::blocked);
  // No answer is treated as busy, not as idle: the gate puts in a thread with id "?" so that the
  // blocked result still has something to show.
  EXPECT_EQ(gate.busy, (std::vector<CodexBusyThread>{{"?", "backend did not answer the idle probe"}}));

  // Removes just the socket file. The process lives on, so the gate can name its pid as an orphan
  // instead of calling it blocked.
  fs::remove(a["socket"].get<std::string>());
  const json gone = probe();
  EXPECT_EQ(gone["socket_ok"], false);
  EXPECT_TRUE(gone.contains("probe_error"));
  const CodexGate orphaned = codex_runtime_gate(gone);
  EXPECT_EQ(orphaned.kind, CodexGate::Kind::orphaned);
  EXPECT_EQ(orphaned.pid, a["pid"].get<std::int64_t>());
}

TEST_F(CodexScripts, TheLogAndTheRuntimeRecords) {
  const json a = start_backend(kA);
  const std::string log = ".local/share/code-server/logs/20261218T100000/exthost1/openai.chatgpt/Codex.log";
  // The last line holds bytes that are not valid UTF-8, so the reader has to get past them to find
  // its stamp. The connection at 09:00 is older than the error at 10:00, and `attached` is
  // expected to be false.
  home.put(log, "2026-01-02 09:00:00.000 [info] [CodexMcpConnection] Initialize received\n"
                "2026-01-02 10:00:00.000 [error] Velk Codex runtime: \"backend 4242 is alive but unavailable\" more\n"
                "2026-01-02 10:00:05.000 [error] \xff\xfe [CodexWebviewProvider] Fatal error: x\n");
  home.put(".local/share/code-server/logs/20261217T100000/exthost1/openai.chatgpt/Codex.log", "old\n");
  // Both logs were written moments ago, so this one is set back an hour. It is then the older by
  // modification time as well as by folder name.
  fs::last_write_time(home.home() / ".local/share/code-server/logs/20261217T100000/exthost1/openai.chatgpt/Codex.log",
                      fs::file_time_type::clock::now() - 1h);
  const fs::path folder = state_root() / fmt::format("backend-{}", a["pid"].get<long>());
  td::test::spit(folder / "a.json", R"({"state":"deferred","reason":"busy","protocolCompatible":true})");
  td::test::spit(folder / "b.json", "not json");
  td::test::spit(folder / "c.json", R"({"state":"deferred","reason":{"why":1},"protocolCompatible":false})");

  const json report = probe();
  EXPECT_EQ(report["codex_log"], (home.home() / log).string());
  EXPECT_EQ(report["cli_error"], "backend 4242 is alive but unavailable");
  EXPECT_EQ(report["cli_error_at"], "2026-01-02 10:00:00");
  EXPECT_EQ(report["unavailable_at"], "2026-01-02 10:00:00");
  EXPECT_EQ(report["attached_at"], "2026-01-02 09:00:00");
  EXPECT_EQ(report["webview_fatal_at"], "2026-01-02 10:00:05");
  EXPECT_EQ(report["attached"], false);
  // The unparsable b.json is passed over and c.json is reported. Its reason is an object, turned
  // into text by the script; the space after the colon is not how dump() would write it.
  EXPECT_EQ(report["deferred"], json({{"file", "c.json"}, {"reason", "{\"why\": 1}"}, {"protocolCompatible", false}}));
  EXPECT_EQ(report["state_dir"], folder.string());
  // This backend is idle with its socket in place, which gave `ready` in the first test. The log's
  // unanswered "alive but unavailable" line is what makes it orphaned.
  EXPECT_EQ(codex_runtime_gate(report).kind, CodexGate::Kind::orphaned);
}

TEST_F(CodexScripts, BadInputFoldsIntoDefaults) {
  const json a = start_backend(kA);
  const fs::path record = state_root() / fmt::format("backend-{}", a["pid"].get<long>()) / "server.json";
  struct Case {
    const char* what;
    std::string extensions;
    json server;  // null: leave it; a string: written as it stands
    std::function<void(const json&)> check;
  };
  // Order matters for the extensions: an empty string keeps what an earlier case wrote. Server
  // changes do not build up, as each starts from the original record. Pids 0 and -1 are worth
  // testing because kill() takes them as a process group and as all processes, so a bare signal
  // check could find them alive.
  const std::vector<Case> cases = {
      {"extensions.json unparsable", "{not json", json(),
       [](const json& r) {
         EXPECT_EQ(r["installed"], json::array());
         EXPECT_TRUE(r["installed_error"].is_string());
         EXPECT_EQ(codex_runtime_gate(r).kind, CodexGate::Kind::unreadable);
       }},
      {"a version that is not all integers", extensions({kA, "26.x.1"}), json(),
       [](const json& r) {
         // One unreadable version empties the whole list, the valid 26.414.0 included, and this is
         // not reported as an error.
         EXPECT_EQ(r["installed"], json::array());
         EXPECT_FALSE(r.contains("installed_error"));
       }},
      {"server.json unparsable", extensions({kA, kB}), "{\"pid\": ",
       [](const json& r) {
         EXPECT_EQ(r["running"], nullptr);
         EXPECT_EQ(r["state_dir"], nullptr);
         EXPECT_EQ(r["alive"], false);
       }},
      {"pid 0", "", json{{"pid", 0}}, [](const json& r) { EXPECT_EQ(r["alive"], false); }},
      {"pid -1", "", json{{"pid", -1}}, [](const json& r) { EXPECT_EQ(r["alive"], false); }},
      {"pid 2.5", "", json{{"pid", 2.5}}, [](const json& r) { EXPECT_EQ(r["alive"], false); }},
      {"pid as text", "", json{{"pid", "1"}}, [](const json& r) { EXPECT_EQ(r["alive"], false); }},
      {"another start time", "", json{{"start_ticks", "1"}}, [](const json& r) { EXPECT_EQ(r["alive"], false); }},
      {"start time as a number", "", json{{"start_ticks", "int"}},
       [](const json& r) { EXPECT_EQ(r["alive"], true); }},
  };
  // Read before the loop, because one case overwrites the file with text that does not parse.
  const json original = json::parse(td::test::slurp(record));
  for (const auto& c : cases) {
    if (!c.extensions.empty()) home.put(".local/share/code-server/extensions/extensions.json", c.extensions);
    if (c.server.is_string()) {
      td::test::spit(record, c.server.get<std::string>());
    } else if (c.server.is_object()) {
      // Starting from a live backend's record means that a case differs from a working one in just
      // the field it names, so `alive` turning false is due to that field.
      json changed = original;
      for (auto& [key, value] : c.server.items()) changed[key] = value;
      // "int" is a marker in the table: the real start time is known only now, so it is put in
      // here as a number instead of text. The backend must still count as alive.
      if (changed["start_ticks"] == "int") changed["start_ticks"] = std::stoll(original["start_ticks"].get<std::string>());
      td::test::spit(record, changed.dump());
    }
    SCOPED_TRACE(c.what);
    c.check(probe());
  }
}

TEST_F(CodexScripts, AServerJsonPathCannotRunAnything) {
  const json a = start_backend(kA);
  const fs::path record = state_root() / fmt::format("backend-{}", a["pid"].get<long>()) / "server.json";
  const fs::path planted = home.home().parent_path() / "planted";
  json changed = a;
  // The single quote would end a quoted shell word and run the touch command if the path were
  // pasted into a script as it is. The file appearing at `planted` would show that; the arguments
  // below carry the same text.
  changed["binary"] = fmt::format("/opt/openai.chatgpt-{}-linux-x64'; touch {}; '/bin/codex", kA, planted.string());
  changed["args"] = {"app-server", fmt::format("'; touch {}; '", planted.string())};
  td::test::spit(record, changed.dump());
  const json report = probe();
  // The odd path has to come through the probe unchanged, or the swap below would not be tested
  // with it.
  ASSERT_EQ(report["binary"], changed["binary"]);
  const auto switched = run_on_tasks(runtime->swap(report));
  ASSERT_FALSE(switched);
  // The new path is the old one with 26.414.0 replaced by 26.415.1. No such file exists, so the
  // swap refuses, and the old backend is left running.
  EXPECT_TRUE(switched.error().starts_with("newer native binary missing at /opt/openai.chatgpt-26.415.1-linux-x64'; "))
      << switched.error();
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_TRUE(running(a["pid"].get<long>()));
}

class CodexGateScript : public CodexScripts {
 protected:
  // The script's clock stands where the test puts it: "date +%s" answers from a file.
  CodexGateScript() {
    // Answers just the exact call `date +%s`; other calls go to /bin/date. The file is read on
    // each call, so gate() can move the time between runs.
    home.tool("date", "if [ \"$#\" = 1 ] && [ \"$1\" = +%s ]; then cat \"$HOME/now\"; else exec /bin/date \"$@\"; fi\n");
  }
  // Sets the clock to `age` seconds after the marker and replaces the whole log, so nothing
  // carries over from the previous call.
  std::string gate(const std::string& log, std::chrono::seconds age) {
    home.put("now", std::to_string(marker + age.count()));
    home.put(".local/share/code-server/logs/20261218T100000/exthost1/openai.chatgpt/Codex.log", log);
    return sh(codex_gate_command());
  }
  // A line of the log stamped `offset` after the marker time.
  std::string at(std::chrono::seconds offset, const std::string& text) const {
    return stamped_line(marker + offset.count(), text);
  }
  // An hour in the past and fixed for the whole test. By the real time these lines would lie far
  // outside the 300-second window, so the GATE results also show that the script uses the clock
  // from the file.
  const long marker = std::time(nullptr) - 3600;
};

TEST_F(CodexGateScript, FreshUnrecoveredErrorsOnly) {
  EXPECT_EQ(sh(codex_gate_command()), "");  // no log at all
  const std::string unavailable = at(0s, "Velk Codex runtime: \"backend 1 is alive but unavailable\"");
  EXPECT_EQ(gate(at(0s, "nothing to see"), 10s), "");
  // The number printed is the time of the log line, not of the check. An age of 299 seconds is
  // still fresh, 300 is not.
  EXPECT_EQ(gate(unavailable, 299s), fmt::format("GATE {}\n", marker));
  EXPECT_EQ(gate(unavailable, 300s), "");
  EXPECT_EQ(gate(at(0s, "app-server process exited unexpectedly"), 0s), fmt::format("GATE {}\n", marker));
  // A connection one second after the error means Codex recovered, so nothing is printed. With the
  // connection one second before it, as in the next check, the error still stands.
  EXPECT_EQ(gate(at(0s, "Codex updated while a turn is running") +
                     at(1s, "[CodexMcpConnection] Initialize received"),
                 20s),
            "");
  EXPECT_EQ(gate(at(-1s, "[CodexMcpConnection] Initialize received") + at(0s, "Codex updated while a turn is running"),
                 20s),
            fmt::format("GATE {}\n", marker));
  EXPECT_EQ(gate("garbage stamp Codex updated while a turn is running\n", 20s), "");
}

TEST_F(CodexScripts, TheOrphanStopKillsOnlyABackend) {
  // Ignores SIGTERM, so it takes a stronger signal to end it, and carries app-server as an extra
  // argument on its command line. Its output is redirected so that the shell's caller is not kept
  // waiting on it, and `echo $!` returns the pid.
  const std::string stubborn =
      sh("nohup /usr/bin/python3 -c 'import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
         "time.sleep(120)' app-server >/dev/null 2>&1 </dev/null & echo $!");
  const std::string plain = sh("nohup sleep 120 >/dev/null 2>&1 </dev/null & echo $!");
  const long stubborn_pid = std::stol(stubborn);
  const long plain_pid = std::stol(plain);
  // Noted before the first check, so both processes are cleaned up however the test ends.
  strays = {stubborn_pid, plain_pid};
  // Without this pause SIGTERM could arrive before it is being ignored, and the process would end
  // too early for the timing check below.
  std::this_thread::sleep_for(300ms);  // python has set its handler

  const auto not_codex = run_on_tasks(runtime->recover_orphan(plain_pid));
  EXPECT_EQ(not_codex.error(), fmt::format("pid {} is no longer a Codex app-server; nothing stopped", plain_pid));
  EXPECT_TRUE(running(plain_pid));

  // A fresh runtime: the ten minutes since the first attempt do not hold this one back.
  runtime = std::make_unique<CodexRuntime>(CodexRuntime::Boundaries{.clock = clock, .scripts = home.runner()});
  const auto started = std::chrono::steady_clock::now();
  const auto stopped = run_on_tasks(runtime->recover_orphan(stubborn_pid));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(ended_soon(stubborn_pid));
  // It outlived the termination signal until the kill at the end of the waits.
  EXPECT_GE(took, 2500ms);
}

// With no editor and the AI threads never activated: a workspace whose Codex log names the
// runtime "alive but unavailable" and whose backend lives on without its socket is repaired by the
// gate watch on its first look.
TEST_F(CodexScripts, TheGateWatchStopsABackendThatLostItsSocket) {
  const json a = start_backend(kA);
  fs::remove(a["socket"].get<std::string>());
  const long pid = a["pid"].get<long>();
  // The error is 5 seconds old and later than the connection, so it is both fresh and unrecovered.
  // In the opposite order the gate script would print nothing.
  home.put(".local/share/code-server/logs/20261218T100000/exthost1/openai.chatgpt/Codex.log",
           log_line(60s, "[CodexMcpConnection] Initialize received") +
               log_line(5s, fmt::format("[error] Velk Codex runtime: \"backend {} is alive but unavailable\"", pid)));
  std::vector<json> toasts;
  // Ends the watch by throwing Stop from its clock once the allowed waits are used up.
  clock.allow_waits(1, Stop{});
  const auto told = [&toasts](std::string_view event, const json& payload) {
    if (event == "td-toast") toasts.push_back(payload);
    return true;
  };
  // The fixture's own runtime has no `emit`, so this test builds one that reports its toasts. It
  // is declared before the watcher that uses it and so is destroyed after it.
  CodexRuntime telling({.clock = clock, .scripts = home.runner(), .emit = told});
  CodexGateWatcher watcher({.clock = clock, .backend = codex_backend(telling), .switches = switches, .scripts = home.runner(), .emit = told});
  EXPECT_THROW(run_on_tasks(watcher.run()), Stop);

  const std::string log = log_text();
  EXPECT_NE(log.find(fmt::format("[codex-runtime] gate watch: Codex.log names the runtime gate; Codex's backend (pid {}) "
                                 "is running but nothing can reach it",
                                 pid)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("[codex-runtime] stopped orphaned backend pid {} (its socket was gone); reloading the "
                                 "editor so Codex starts a new one",
                                 pid)),
            std::string::npos);
  EXPECT_NE(log.find("[codex-runtime] toast [success] Codex is back | Codex's backend could not be reached"),
            std::string::npos);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["groupId"], "codex");
  EXPECT_TRUE(ended_soon(pid));
}

// A newer Codex while the old backend runs a turn: the gate watch tells it once and hands it to
// the swapper, which interrupts the turn, switches to the newer backend and names the thread.
TEST_F(CodexScripts, ABusySwitchIsSeenThrough) {
  const json a = start_backend(kA);
  backend(a, kBusy);
  home.put(".local/share/code-server/logs/20261218T100000/exthost1/openai.chatgpt/Codex.log",
           log_line(5s, "[error] Velk Codex runtime: \"Codex updated while a turn is running\""));
  // The swapper works on a task of its own and can send a toast while this thread is running, so
  // the list needs a lock.
  std::mutex mutex;
  std::vector<json> toasts;
  const auto told = [&](std::string_view event, const json& payload) {
    std::lock_guard lock(mutex);
    if (event == "td-toast") toasts.push_back(payload);
    return true;
  };
  // The swapper paces itself in real time, as the stand-in backend ends its interrupted turn.
  CodexRuntime telling({.clock = base::system_clock(), .scripts = home.runner(), .emit = told}, {.swapper_pause = 100ms});
  // The watch's second wait ends it.
  clock.on_wait([](base::Duration span) {
    // The watcher below gets an interval of 61 seconds so that this wait can be told from others
    // by its length. Keep the two values the same, or Stop is not thrown.
    if (span == 61s) throw Stop{};
  });
  CodexGateWatcher watcher({.clock = clock, .backend = codex_backend(telling), .switches = switches, .scripts = home.runner(), .emit = told}, {.interval = 61s});
  EXPECT_THROW(run_on_tasks(watcher.run()), Stop);
  // The watch has ended but the swapper may still be at work: up to 600 looks 100 ms apart, about
  // a minute.
  for (int i = 0; i < 600 && telling.swapper_inflight(); ++i) std::this_thread::sleep_for(100ms);
  // `told` refers to locals of this test, so the spawned tasks have to finish before it returns.
  ASSERT_TRUE(base::wait_for_spawned_tasks(60s));

  std::lock_guard lock(mutex);
  // One toast announces the switch and one tells the result; a repeated announcement would make it
  // three.
  ASSERT_EQ(toasts.size(), 2u) << log_text();
  EXPECT_EQ(toasts[0]["message"], "Codex updated to 26.415: switching over now");
  EXPECT_TRUE(toasts[0]["detail"].get<std::string>().starts_with("\"Fix tests\" had a turn running on the previous "
                                                                  "Codex backend (26.414)"));
  EXPECT_EQ(toasts[1]["message"], "Codex is back");
  EXPECT_EQ(toasts[1]["detail"],
            "Codex backend switched 26.414 -> 26.415. Interrupted to get there: \"Fix tests\"; it resumes where it left "
            "off. Reopening the Codex tabs that were waiting.");
  EXPECT_EQ(server_json()["binary"], native(kB));
  EXPECT_TRUE(ended_soon(a["pid"].get<long>()));
  EXPECT_GT(telling.swapped_at_ms(), 0);
}

}  // namespace
}  // namespace td::ai
