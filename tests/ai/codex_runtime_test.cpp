// Codex's backend repair on a world the test scripts: the gate drawn from probe reports, its lines
// and keys, the notices, the switch's command and its reading, the orphan stop's 10-minute guard,
// the swapper's passes and the gate watch's passes. Workspace commands answer from the script by
// their kind (probe, interrupting probe, switch, orphan stop, gate script); the test clock moves
// only when the code waits, and a wait the test did not allow ends a loop.

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/codex/codex_runtime.h"
#include "ai/codex/scripts.h"
#include "ai/mirror/codex_parked_heal.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/appdata_fixture.h"
#include "base/tasks.h"
#include "stopping_clock.h"
#include "support/run_on_tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using td::test::run_on_tasks;

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". An empty part would be counted once per position, the end included.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The base is a backend that is alive, reachable, idle and older than the installed version, which
// the gate reads as ready. Each test changes just the keys it is about, so a change in this base
// moves the outcome of many tests.
json report(json changes = json::object()) {
  json base = {{"installed", {"26.414.0", "26.415.1"}},
               {"running", "26.414.0"},
               {"newer_installed", "26.415.1"},
               {"alive", true},
               {"pid", 4242},
               {"socket_ok", true},
               {"busy", json::array()},
               {"attached", false},
               {"binary", "/home/velk/.vscode/openai.chatgpt-26.414.0-linux-x64/bin/codex"},
               {"args", {"app-server"}}};
  for (auto& [key, value] : changes.items()) {
    // A null in the changes takes the key out instead of storing a null. {"pid", nullptr}
    // therefore tests a report without a pid, and a test cannot put a JSON null at the top level
    // this way.
    if (value.is_null()) {
      base.erase(key);
    } else {
      base[key] = value;
    }
  }
  return base;
}

// The null turn is part of what the swapper logs when the backend stays busy, so the text expected
// there depends on this shape.
json busy(std::vector<std::pair<std::string, std::string>> threads) {
  json list = json::array();
  for (auto& [id, title] : threads) list.push_back({{"id", id}, {"title", title}, {"turn", nullptr}});
  return list;
}

// ---- the gate, its line and its key ----

TEST(CodexGate, KindsFromReports) {
  using K = CodexGate::Kind;
  // The pid stays 0 unless a row sets it, so the loop also checks that kinds other than orphaned
  // carry no pid, even though the base report has 4242.
  struct Case {
    const char* what;
    json report;
    K kind;
    std::int64_t pid = 0;
  };
  // Each row breaks one thing in a report that is otherwise ready, or sets two against each other
  // to fix which one wins. A lost socket gives orphaned only with a positive whole pid; with 0,
  // -1, 2.5 or none the row falls through to ready, because the base is idle. An unavailable time
  // counts when it is later than the attach: 10:00:00 against 09:59:59 is orphaned, against
  // 10:00:01 it is ready.
  const std::vector<Case> cases = {
      {"nothing installed, whatever else", report({{"installed", json::array()}, {"socket_ok", false}}), K::unreadable},
      {"installed not a list", report({{"installed", "26.415.1"}}), K::unreadable},
      {"not an object at all", json::array({1, 2}), K::unreadable},
      {"backend not alive", report({{"alive", false}}), K::consistent},
      {"alive as text", report({{"alive", "true"}}), K::consistent},
      {"socket gone", report({{"socket_ok", false}}), K::orphaned, 4242},
      {"pid 0 and socket gone, idle", report({{"socket_ok", false}, {"pid", 0}}), K::ready},
      {"pid -1 and socket gone", report({{"socket_ok", false}, {"pid", -1}}), K::ready},
      {"pid 2.5 and socket gone", report({{"socket_ok", false}, {"pid", 2.5}}), K::ready},
      {"pid missing and socket gone", report({{"socket_ok", false}, {"pid", nullptr}}), K::ready},
      {"unavailable after the attach",
       report({{"unavailable_at", "2026-01-02 10:00:00"}, {"attached_at", "2026-01-02 09:59:59"}}), K::orphaned, 4242},
      {"unavailable before the attach",
       report({{"unavailable_at", "2026-01-02 10:00:00"}, {"attached_at", "2026-01-02 10:00:01"}}), K::ready},
      {"unavailable, never attached", report({{"unavailable_at", "2026-01-02 10:00:00"}}), K::orphaned, 4242},
      {"no newer version", report({{"newer_installed", nullptr}}), K::consistent},
      {"no running version", report({{"running", nullptr}}), K::consistent},
      {"idle", report(), K::ready},
      {"busy", report({{"busy", busy({{"t1", "Fix tests"}})}}), K::blocked},
      {"attached wins over busy", report({{"attached", true}, {"busy", busy({{"a", ""}, {"b", ""}})}}), K::deferred},
      {"the backend did not answer", report({{"probe_error", "timeout initialize"}}), K::blocked},
  };
  for (const auto& c : cases) {
    const CodexGate gate = codex_runtime_gate(c.report);
    EXPECT_EQ(gate.kind, c.kind) << c.what;
    EXPECT_EQ(gate.pid, c.pid) << c.what;
  }
}

TEST(CodexGate, AFailedQuestionStandsInForTheBusyThreads) {
  // The null removes probe_error, so the threads named in the report come through unchanged.
  const CodexGate gate = codex_runtime_gate(report({{"probe_error", nullptr}, {"busy", busy({{"t1", "Fix tests"}})}}));
  EXPECT_EQ(gate.busy, (std::vector<CodexBusyThread>{{"t1", "Fix tests"}}));
  const CodexGate failed =
      codex_runtime_gate(report({{"probe_error", "timeout initialize"}, {"busy", busy({{"t1", "Fix tests"}})}}));
  // The error takes the place of the real thread list, and its own text is not carried along. The
  // key is built from the id "?", so a backend that fails the question with another error keeps
  // the same key.
  EXPECT_EQ(failed.busy, (std::vector<CodexBusyThread>{{"?", "backend did not answer the idle probe"}}));
  EXPECT_EQ(codex_gate_key(failed), "blocked|26.414.0|26.415.1|?");
}

TEST(CodexGate, BusyPairsReadWhatIsThere) {
  // Nothing is dropped from the list: a value of the wrong type, an entry that is no object and a
  // missing title all become empty text, and three entries give three pairs.
  json odd = json::array({{{"id", 7}, {"title", nullptr}}, "not an object", {{"id", "t2"}}});
  const CodexGate gate = codex_runtime_gate(report({{"busy", odd}}));
  EXPECT_EQ(gate.busy, (std::vector<CodexBusyThread>{{"", ""}, {"", ""}, {"t2", ""}}));
}

TEST(CodexGate, Lines) {
  // The three threads show the three ways a name is printed: the placeholder with id "?" as plain
  // text, a title in quotes, and a thread without a title by the first eight characters of its id,
  // 0193a1b2.
  CodexGate blocked{CodexGate::Kind::blocked, "26.414.0", "26.415.1234",
                    {{"?", "backend did not answer the idle probe"}, {"t1", "Fix tests"}, {"0193a1b2-77aa", ""}}};
  EXPECT_EQ(codex_runtime_line(blocked),
            "Codex updated to 26.415 but its previous backend (26.414) is still running a turn in backend did not "
            "answer the idle probe, \"Fix tests\", 0193a1b2: no view can show it; interrupting that turn (the thread "
            "resumes from disk), switching over, then reopening the tabs");
  EXPECT_EQ(codex_runtime_line({CodexGate::Kind::ready, "26.414.0", "26.415.1", {}}),
            "Codex backend 26.414 is older than the installed extension 26.415 and idle: switching it over now");
  // The count in brackets is the length of the busy list, here 2, and the titles do not matter.
  // With the list empty the bracket disappears, so the line must end right after "idle".
  CodexGate deferred{CodexGate::Kind::deferred, "26.414.0", "26.415.1", {{"a", ""}, {"b", "x"}}};
  EXPECT_EQ(codex_runtime_line(deferred),
            "Codex 26.415 is attached to the previous backend (26.414); views work, the upgrade is deferred by the "
            "velk/codex runtime until it is idle (2 turn(s) running)");
  deferred.busy.clear();
  EXPECT_TRUE(codex_runtime_line(deferred).ends_with("until it is idle"));
  EXPECT_EQ(codex_runtime_line({CodexGate::Kind::orphaned, "", "", {}, 77}),
            "Codex's backend (pid 77) is running but nothing can reach it (its socket in /tmp is gone): stopping it "
            "and reloading the editor so Codex starts a new one");
  EXPECT_EQ(codex_runtime_line({CodexGate::Kind::consistent, "", "", {}}),
            "Codex runtime consistent with the installed extension");
  EXPECT_EQ(codex_runtime_line({CodexGate::Kind::unreadable, "", "", {}}),
            "Codex runtime state unreadable (no velk/codex runtime on this workspace?)");
}

TEST(CodexGate, KeysAndShortVersions) {
  // The key holds the full versions and the thread ids but no titles. Renaming a thread thus keeps
  // the key, while another build such as 26.415.1235 or another thread changes it, and with it
  // whether the user is told again.
  EXPECT_EQ(codex_gate_key({CodexGate::Kind::blocked, "26.414.0", "26.415.1234", {{"a", "x"}, {"b", ""}}}),
            "blocked|26.414.0|26.415.1234|a,b");
  EXPECT_EQ(codex_gate_key({CodexGate::Kind::ready, "1", "2", {}}), "ready|1|2");
  EXPECT_EQ(codex_gate_key({CodexGate::Kind::deferred, "1", "2", {}}), "deferred|1|2");
  // An orphaned gate is told apart by its pid alone, so its versions can stay empty.
  EXPECT_EQ(codex_gate_key({CodexGate::Kind::orphaned, "", "", {}, 9}), "orphaned|9");
  EXPECT_EQ(codex_gate_key({CodexGate::Kind::consistent, "", "", {}}), "ok");
  EXPECT_EQ(codex_gate_key({CodexGate::Kind::unreadable, "", "", {}}), "unknown");
  // The cut falls at the second dot, and text with fewer dots is returned as it came. That is why
  // "1." keeps its dot and ".5.6" becomes ".5", with the leading dot counted as the first.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"26.415.1234", "26.415"}, {"1.2", "1.2"}, {"7", "7"}, {"", ""}, {"1.", "1."}, {".5.6", ".5"}}) {
    EXPECT_EQ(short_ver(in), out) << in;
  }
}

TEST(CodexGate, ProbeOutputOnlyItsFirstReportLineCounts) {
  // Text before the marker line and a carriage return at its end are tolerated, and the second
  // report is ignored.
  EXPECT_EQ(codex_probe_report("noise\nTDCXRT {\"alive\":true}\r\nTDCXRT {\"alive\":false}\n"),
            json({{"alive", true}}));
  // A broken first report is not skipped in favour of a good one after it; the caller gets no
  // report at all. The next lines refuse valid JSON that is not an object, and an object that
  // stands on the line after the marker.
  EXPECT_FALSE(codex_probe_report("TDCXRT {broken\nTDCXRT {\"alive\":true}\n"));
  EXPECT_FALSE(codex_probe_report("TDCXRT [1]\n"));
  EXPECT_FALSE(codex_probe_report("TDCXRT\n{}\n"));
  EXPECT_FALSE(codex_probe_report(""));
  // The script travels as base64 and is read by Python from standard input, so the word after the
  // dash is its argument. Without an interrupt that argument is empty, which leaves two blanks
  // before 2>&1. World::kind_of tells the two commands apart by this ending.
  const std::string command = codex_probe_command(true);
  EXPECT_TRUE(command.starts_with("echo ")) << command;
  EXPECT_TRUE(command.ends_with(" | base64 -d | python3 - interrupt 2>&1")) << command;
  EXPECT_TRUE(codex_probe_command(false).ends_with(" | base64 -d | python3 -  2>&1"));
}

TEST(CodexGate, UninstantiatedCodexTabs) {
  // The flags count only as real booleans: "true" as text leaves the row "new" in the result, and
  // "yes" does the same for c4. An empty res, another type and a group whose threads are not a
  // list are passed over.
  const json census = {
      {"groups",
       {{{"threads",
          {{{"type", "codex"}, {"res", "c1"}},
           {{"type", "codex"}, {"res", "c2"}, {"instantiated", true}},
           {{"type", "codex"}, {"res", "c3"}, {"tui", true}},
           {{"type", "claude"}, {"res", "x"}},
           {{"type", "codex"}, {"res", ""}},
           {{"type", "codex"}, {"res", "new"}, {"instantiated", "true"}}}}},
        {{"threads", "none"}},
        {{"threads", {{{"type", "codex"}, {"res", "c4"}, {"tui", "yes"}}}}}}}};
  EXPECT_EQ(codex_uninstantiated_rows(census), (std::vector<std::string>{"c1", "new", "c4"}));
  EXPECT_TRUE(codex_uninstantiated_rows(json::object()).empty());
  EXPECT_TRUE(codex_uninstantiated_rows(json("groups")).empty());
}

// ---- the switch's command and output ----

TEST(CodexSwitch, PlanReplacesTheVersionAndQuotesEverything) {
  // The number 5 is not text and is left out of the command. The quote in it's closes the quoted
  // string, adds an escaped quote and opens it again, giving 'it'\''s'.
  auto plan = codex_swap_plan(report({{"args", {"app-server", "--name", "it's", 5}}}));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->new_path, "/home/velk/.vscode/openai.chatgpt-26.415.1-linux-x64/bin/codex");
  // Every value is a quoted argument of the embedded script, never part of its text.
  EXPECT_EQ(plan->command,
            "set -- '/home/velk/.vscode/openai.chatgpt-26.415.1-linux-x64/bin/codex' 'app-server' '--name' 'it'\\''s'\n" +
                std::string(codex_swap_script_source()));
  // The running version is replaced wherever it stands in the path, in the folder name as well as
  // the file name, since a path with one old part left would lead nowhere.
  auto twice = codex_swap_plan(report({{"binary", "/x/26.414.0/openai.chatgpt-26.414.0-y"}}));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->new_path, "/x/26.415.1/openai.chatgpt-26.415.1-y");
  // A path of any form goes in quoted: the script's own test then finds no binary there.
  auto odd = codex_swap_plan(report({{"binary", "x'\n;openai.chatgpt-26.414.0-y"}}));
  // A quote, a line break and a semicolon are no reason to refuse a plan. They stay inside one
  // quoted argument, so the shell does not read the semicolon as the end of a command.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->command, "set -- 'x'\\''\n;openai.chatgpt-26.415.1-y' 'app-server'\n" + std::string(codex_swap_script_source()));
}

TEST(CodexSwitch, PlanRefusals) {
  // Each report lacks one thing and is otherwise fit for a plan, so the error text names that one
  // cause. The binary in /opt has no version to replace and counts as unusable. The verb must be
  // an argument of its own: "app-server --listen" in a single string is refused.
  const std::vector<std::pair<json, std::string>> cases = {
      {report({{"newer_installed", nullptr}}), "no newer extension installed"},
      {report({{"newer_installed", 26}}), "no newer extension installed"},
      {report({{"running", nullptr}}), "server.json has no usable binary path"},
      {report({{"binary", nullptr}}), "server.json has no usable binary path"},
      {report({{"binary", "/opt/codex/bin/codex"}}), "server.json has no usable binary path"},
      {report({{"args", nullptr}}), "backend args carry no app-server verb"},
      {report({{"args", "app-server"}}), "backend args carry no app-server verb"},
      {report({{"args", {"app-server --listen"}}}), "backend args carry no app-server verb"},
  };
  for (const auto& [input, error] : cases) {
    auto plan = codex_swap_plan(input);
    ASSERT_FALSE(plan) << input.dump();
    EXPECT_EQ(plan.error(), error) << input.dump();
  }
}

TEST(CodexSwitch, ReadingTheOutput) {
  const std::string path = "/p/openai.chatgpt-26.415.1-x/bin/codex";
  // This marker means that the script found no binary at the new path, so the error names the path
  // and not the output.
  EXPECT_EQ(codex_swap_read("TDSWAP no-binary\n", "26.415.1", path).error(),
            "newer native binary missing at /p/openai.chatgpt-26.415.1-x/bin/codex");
  // The wanted version and a live backend must both show in the text after the marker. Extra
  // blanks between the fields do no harm.
  EXPECT_TRUE(codex_swap_read("started\nTDSWAP-STATUS\n{  \"alive\": true,  \"version\": \"26.415.1\"}", "26.415.1", path));
  // The backend is alive but still runs 26.414.0, so this is a failure. The error quotes the last
  // line before the marker, without its carriage return, and then the status, which together show
  // what the launcher said and what it left running.
  EXPECT_EQ(codex_swap_read("line one\r\nlauncher says no\r\nTDSWAP-STATUS\n{\"alive\": true, \"version\": \"26.414.0\"}",
                            "26.415.1", path)
                .error(),
            "launcher did not switch the backend: launcher says no | status: {\"alive\": true, \"version\": \"26.414.0\"}");
  // Without a marker the last line of the whole output is quoted and the status stays empty.
  EXPECT_EQ(codex_swap_read("first\nlast words\n", "26.415.1", path).error(),
            "launcher did not switch the backend: last words | status: ");
  EXPECT_FALSE(codex_swap_read("TDSWAP-STATUS {\"alive\":true,\"version\":\"26.415.1\"}", "26.415.1", path));
  // Only the part up to a second marker is the status.
  EXPECT_FALSE(codex_swap_read("TDSWAP-STATUS x TDSWAP-STATUS \"alive\": true 26.415.1", "26.415.1", path));
}

// ---- a scripted world ----

struct World {
  // The scripted runner holds this while it notes a command and takes its answer, so the two stay
  // in step.
  std::mutex mutex;
  // What each kind of command answers, one after the other; the last answer repeats. An empty
  // optional is a time-out.
  std::map<std::string, std::deque<std::optional<workspace::ExecResult>>> answers;
  std::vector<std::string> commands;  // the kinds, in order
  std::vector<std::pair<std::string, json>> events;
  // Raised by the replaced start_swapper in the gate watch tests; the runtime's own swapper does
  // not touch it.
  int swappers_started = 0;

  // The order of the tests matters. "python3 - interrupt" also contains "python3 -", so with the
  // first two lines swapped every interrupt would be taken for a plain probe and get the wrong
  // answer.
  static std::string kind_of(const std::string& command) {
    if (command.find("python3 - interrupt") != std::string::npos) return "interrupt";
    if (command.find("python3 -") != std::string::npos) return "probe";
    if (command.find("TDSWAP") != std::string::npos) return "swap";
    if (command.find("TDORPHAN") != std::string::npos) return "orphan";
    if (command.find("| bash") != std::string::npos) return "gate";
    return "other";
  }
  void answer(const std::string& kind, std::optional<workspace::ExecResult> result) {
    answers[kind].push_back(std::move(result));
  }
  // The report is wrapped as codex_probe_report expects it: marker, blank and object on one line.
  // The same form serves both kinds of probe, since they differ in the command and not in the
  // output.
  void probe(const json& r, const std::string& kind = "probe") { answer(kind, "TDCXRT " + r.dump() + "\n"); }
  std::optional<workspace::ExecResult> take(const std::string& kind) {
    auto& queue = answers[kind];
    // A kind the test gave no answer for is an error from the workspace, not a time-out. The two
    // take different paths in the code under test, and the text names the kind that was left out.
    if (queue.empty()) return workspace::ExecResult(std::unexpected(std::string("no answer for ") + kind));
    // The answer is copied before the pop, as a reference to the front would be left dangling.
    // With A and B queued, the calls get A, B, B and so on.
    auto next = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return next;
  }
  std::size_t count(const std::string& kind) const { return std::count(commands.begin(), commands.end(), kind); }
  // Each toast is flattened to "type message | detail" so a test can compare it as one string.
  // Other events, such as the editor reload, are left out, and a toast payload must hold all three
  // fields as text.
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : events) {
      if (event == "td-toast") out.push_back(payload["type"].get<std::string>() + " " + payload["message"].get<std::string>() + " | " + payload["detail"].get<std::string>());
    }
    return out;
  }
};

// Thrown by the test clock once the allowed waits are used up. A type of its own lets the tests
// tell this planned end of the endless watch loop from a real failure.
struct StopLoop {};

class CodexWorld : public td::test::AppDataTest {
 protected:
  // This test's own switches, as a new process has them.
  RecoverySwitches switches;

  // The workspace answers from the script, by the command's kind.
  static SessionScriptRunner scripted(std::shared_ptr<World> w) {
    // The captured pointer lives in the lambda object and not in the coroutine's frame, so the
    // runner has to outlive each call it starts. Workspace name and time limit are ignored: a
    // time-out comes from an empty answer and never from real time passing.
    return {.run = [w](std::string, std::string command,
                       std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<workspace::ExecResult>> {
      // No co_await stands between this lock and the return. One added here could resume on
      // another thread, which must not release a std::mutex it did not lock.
      std::lock_guard lock(w->mutex);
      const std::string kind = World::kind_of(command);
      w->commands.push_back(kind);
      co_return w->take(kind);
    }};
  }
  static std::function<bool(std::string_view, const json&)> recorded(std::shared_ptr<World> w) {
    // The true tells the sender that the event went out, so no test here covers an event that
    // found no receiver.
    return [w](std::string_view event, const json& payload) {
      w->events.emplace_back(std::string(event), payload);
      return true;
    };
  }
  // A runtime that remembers nothing of an earlier one.
  void fresh_runtime() {
    // Only the runtime is new. The clock, the answers and the counts of earlier commands go on, so
    // a test that needs them empty has to clear them itself.
    runtime_ = std::make_unique<CodexRuntime>(
        CodexRuntime::Boundaries{.clock = clock, .scripts = scripted(world), .emit = recorded(world)});
  }
  CodexRuntime& runtime() { return *runtime_; }

  std::shared_ptr<World> world = std::make_shared<World>();
  td::test::StoppingClock clock;
  // Must stay below world and clock: members are set up in the order of their declaration, and
  // this initialiser uses both. In reverse order the runtime also goes away before them.
  std::unique_ptr<CodexRuntime> runtime_ = std::make_unique<CodexRuntime>(
      CodexRuntime::Boundaries{.clock = clock, .scripts = scripted(world), .emit = recorded(world)});
};

// The output of a switch that worked for the base report, whose newer version is 26.415.1.
const std::string kStatusB = "TDSWAP-STATUS\n{  \"alive\": true,  \"version\": \"26.415.1\"}";

// ---- notices ----

TEST_F(CodexWorld, ABlockedStateIsToldOnce) {
  // One thread has a title and the other does not, so the notice has to use "Fix tests" for the
  // first and the shortened id 7c1e22f0 for the second.
  const CodexGate blocked{CodexGate::Kind::blocked, "26.414.0", "26.415.1234", {{"t1", "Fix tests"}, {"7c1e22f0aa", ""}}};
  runtime().gate_notify(blocked);
  runtime().gate_notify(blocked);
  ASSERT_EQ(world->toasts().size(), 1u);
  EXPECT_EQ(world->toasts()[0],
            "warning Codex updated to 26.415: switching over now | \"Fix tests, 7c1e22f0\" had a turn running on the "
            "previous Codex backend (26.414) that no view could show. Tessaren interrupts that turn, switches Codex to "
            "the new version and reopens your tabs; the thread resumes where it left off (say \"continue\" if it "
            "stopped mid-step).");
  // The detail is taken from the event itself, as its text was checked above. The comparison
  // covers the whole payload, so an added field fails here too.
  EXPECT_EQ(world->events[0].second,
            json({{"detail", world->events[0].second["detail"]}, {"duration", 15000}, {"groupId", "codex"},
                  {"message", "Codex updated to 26.415: switching over now"}, {"type", "warning"}}));
  // What is remembered is the gate key with the full version and the full ids, not the shortened
  // forms shown to the user.
  EXPECT_EQ(runtime().gate_told(), "blocked|26.414.0|26.415.1234|t1,7c1e22f0aa");

  // Other kinds are recorded without a word; a return to the same blocked state is told again.
  runtime().gate_notify({CodexGate::Kind::ready, "26.414.0", "26.415.1234", {}});
  runtime().gate_notify({CodexGate::Kind::orphaned, "", "", {}, 5});
  EXPECT_EQ(runtime().gate_told(), "orphaned|5");
  // One key is remembered at a time. The orphaned state has replaced the blocked one, so this gate
  // counts as new and makes the second toast.
  runtime().gate_notify(blocked);
  EXPECT_EQ(world->toasts().size(), 2u);
  // After a switch emptied the memory, the same state is told afresh.
  runtime().gate_told_clear();
  // The clearing matters here because the remembered key equals this gate's; without it the count
  // would stay at 2.
  runtime().gate_notify(blocked);
  EXPECT_EQ(world->toasts().size(), 3u);
  EXPECT_EQ(count_of(log_text(), "[codex-runtime] toast [warning] Codex updated to 26.415: switching over now | "), 3u);
}

TEST_F(CodexWorld, AFailedQuestionIsToldByItsPlaceholder) {
  runtime().gate_notify(codex_runtime_gate(report({{"probe_error", "timeout initialize"}})));
  ASSERT_EQ(world->toasts().size(), 1u);
  EXPECT_NE(world->toasts()[0].find("| \"backend did not answer the idle probe\" had a turn running"), std::string::npos);
}

// ---- the switch and the orphan stop ----

TEST_F(CodexWorld, ASwitchThatWorked) {
  // Puts a key in the memory first, so that the empty text expected below proves that the switch
  // cleared it.
  runtime().gate_notify({CodexGate::Kind::ready, "a", "b", {}});
  world->answer("swap", "started\n" + kStatusB);
  const auto done = run_on_tasks(runtime().swap(report()));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "Codex backend switched 26.414 -> 26.415");
  // An exact match is possible because the test clock stands still while the command runs.
  EXPECT_EQ(runtime().swapped_at_ms(), static_cast<std::int64_t>(clock.unix_ms()));
  EXPECT_EQ(runtime().gate_told(), "");
  EXPECT_NE(log_text().find("[codex-runtime] swapped backend 26.414 -> 26.415"), std::string::npos);
}

TEST_F(CodexWorld, ASwitchThatDidNotWork) {
  // The long error checks the limit on quoted output: "exit 1: " has 8 characters, and 132 of the
  // 200 x follow, which makes 140. A missing marker, a missing binary and a dead backend each have
  // a text of their own.
  const std::vector<std::pair<std::optional<workspace::ExecResult>, std::string>> cases = {
      {std::nullopt, "swap timed out (100s)"},
      {workspace::ExecResult(std::unexpected(std::string("exit 1: ") + std::string(200, 'x'))),
       "swap exec failed: exit 1: " + std::string(132, 'x')},
      {workspace::ExecResult("TDSWAP no-binary\n"),
       "newer native binary missing at /home/velk/.vscode/openai.chatgpt-26.415.1-linux-x64/bin/codex"},
      {workspace::ExecResult("oops\nTDSWAP-STATUS\n{\"alive\": false}"),
       "launcher did not switch the backend: oops | status: {\"alive\": false}"},
  };
  runtime().gate_notify({CodexGate::Kind::ready, "a", "b", {}});
  for (const auto& [answer, error] : cases) {
    // The last answer of a kind repeats, so without this the first case would answer all the
    // others.
    world->answers.clear();
    world->answer("swap", answer);
    const auto done = run_on_tasks(runtime().swap(report()));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), error);
  }
  // After four failures there is still no switch time and the told key is untouched, so a failed
  // switch does not make an old notice appear again.
  EXPECT_EQ(runtime().swapped_at_ms(), 0);
  EXPECT_EQ(runtime().gate_told(), "ready|a|b");
}

TEST_F(CodexWorld, TheOrphanStopAndItsTenMinutes) {
  runtime().gate_notify({CodexGate::Kind::orphaned, "", "", {}, 4242});
  world->answer("orphan", "TDORPHAN-STOPPED\n");
  const auto first = run_on_tasks(runtime().recover_orphan(4242));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first,
            "Codex's backend could not be reached (its connection in /tmp was removed), so Tessaren stopped it and "
            "reloaded the editor so Codex starts a new one");
  ASSERT_EQ(world->events.size(), 1u);
  // The reload is what makes the editor start a new backend; its payload is empty. No toast comes
  // from here, so the caller has to show the returned text.
  EXPECT_EQ(world->events[0], std::make_pair(std::string("reload-vscode-iframe"), json::object()));
  EXPECT_EQ(runtime().swapped_at_ms(), static_cast<std::int64_t>(clock.unix_ms()));
  EXPECT_EQ(runtime().gate_told(), "");
  EXPECT_NE(log_text().find("[codex-runtime] stopped orphaned backend pid 4242 (its socket was gone); reloading the "
                            "editor so Codex starts a new one"),
            std::string::npos);

  // Within ten minutes nothing runs; from the ten minutes on, it may try again.
  clock.advance(599'999ms);
  // 599,999 ms have passed since the stop, one less than ten minutes. The refusal comes before any
  // command is sent, as the unchanged count shows.
  EXPECT_EQ(run_on_tasks(runtime().recover_orphan(4242)).error(), "replaced one less than ten minutes ago; leaving it");
  EXPECT_EQ(world->count("orphan"), 1u);
  // Exactly 600,000 ms after the first stop, which already counts as past the guard.
  clock.advance(1ms);
  world->answers.clear();
  world->answer("orphan", "TDORPHAN-NOT-CODEX\n");
  EXPECT_EQ(run_on_tasks(runtime().recover_orphan(4243)).error(), "pid 4243 is no longer a Codex app-server; nothing stopped");
  // A failed attempt starts the ten minutes too.
  clock.advance(60'000ms);
  // Only one minute after the attempt that stopped nothing. The guard runs from the attempt and
  // not from a success, otherwise a process that cannot be stopped would be tried on each pass.
  EXPECT_EQ(run_on_tasks(runtime().recover_orphan(4243)).error(), "replaced one less than ten minutes ago; leaving it");
  EXPECT_EQ(world->count("orphan"), 2u);
  // Still the reload of the first stop: neither the refusals nor the failed attempt reload the
  // editor.
  EXPECT_EQ(world->events.size(), 1u);
}

TEST_F(CodexWorld, TheOrphanStopFailures) {
  // The cut is shorter here than for a switch: 8 characters of "exit 2: " and 112 of y make 120.
  const std::vector<std::pair<std::optional<workspace::ExecResult>, std::string>> cases = {
      {std::nullopt, "stop timed out"},
      {workspace::ExecResult(std::unexpected(std::string("exit 2: ") + std::string(200, 'y'))),
       "stop failed: exit 2: " + std::string(112, 'y')},
  };
  for (const auto& [answer, error] : cases) {
    // A failed attempt starts the ten minutes, so the second case needs a runtime without a past
    // or it would get the guard's refusal.
    fresh_runtime();
    world->answers.clear();
    world->answer("orphan", answer);
    EXPECT_EQ(run_on_tasks(runtime().recover_orphan(9)).error(), error);
  }
  fresh_runtime();
  // A pid of 0 is refused without asking the workspace: the count below stays at the two commands
  // of the loop.
  EXPECT_EQ(run_on_tasks(runtime().recover_orphan(0)).error(), "pid 0 is no longer a Codex app-server; nothing stopped");
  EXPECT_EQ(world->count("orphan"), 2u);
  EXPECT_EQ(runtime().swapped_at_ms(), 0);
}

// ---- the swapper ----

class CodexSwapper : public CodexWorld {
 protected:
  // Runs the swapper's coroutine to its end in the test's own call. The one-at-a-time rule of
  // spawn_swapper is tested separately.
  void swap_all() { run_on_tasks(runtime().swapper()); }
  const json busy_report = report({{"busy", busy({{"t1", "Fix tests"}})}});
};

TEST_F(CodexSwapper, ABackendThatWentIdleOnItsOwn) {
  // The swapper looks before it interrupts. This plain probe already shows an idle backend, so it
  // goes straight to the switch.
  world->probe(report());
  world->answer("swap", kStatusB);
  swap_all();
  EXPECT_EQ(world->count("interrupt"), 0u);
  EXPECT_EQ(world->toasts(), (std::vector<std::string>{
                                 "success Codex is back | Codex backend switched 26.414 -> 26.415. Reopening the Codex "
                                 "tabs that were waiting."}));
  EXPECT_FALSE(runtime().swapper_inflight());
}

TEST_F(CodexSwapper, InterruptsUntilIdleAndNamesEachThreadOnce) {
  // This answer repeats for every plain probe. Pass one probes, interrupts, finds the thread still
  // busy and pauses; pass two probes busy again, interrupts, finds rest and switches.
  world->probe(busy_report);
  // The first interrupt leaves it busy, the second brings it to rest.
  world->probe(report({{"busy", busy({{"t1", "Fix tests"}})}, {"interrupted", {{{"id", "t1"}, {"title", "Fix tests"}}}}}),
               "interrupt");
  // t1 comes back in both interrupts and must be named once, so the names are gathered over the
  // passes by thread. t3 was interrupted as well, but without a title it is not listed.
  world->probe(report({{"interrupted", {{{"id", "t1"}, {"title", "Fix tests"}}, {{"id", "t2"}, {"title", "Docs"}}, {{"id", "t3"}, {"title", ""}}}}}),
               "interrupt");
  world->answer("swap", kStatusB);
  swap_all();
  EXPECT_EQ(world->count("interrupt"), 2u);
  EXPECT_EQ(world->count("swap"), 1u);
  // One pause, between the two passes; there is none between the interrupt that worked and the
  // switch.
  EXPECT_EQ(clock.waits(), (std::vector<base::Duration>{5s}));
  EXPECT_NE(log_text().find("[codex-runtime] backend still busy after the interrupt ([{\"id\":\"t1\",\"title\":\"Fix "
                            "tests\",\"turn\":null}]); retrying"),
            std::string::npos);
  ASSERT_EQ(world->toasts().size(), 1u);
  EXPECT_EQ(world->toasts()[0],
            "success Codex is back | Codex backend switched 26.414 -> 26.415. Interrupted to get there: \"Fix tests\", "
            "\"Docs\"; it resumes where it left off. Reopening the Codex tabs that were waiting.");
}

TEST_F(CodexSwapper, EndingsOtherThanASwitch) {
  struct Case {
    json first;
    std::string toast;
  };
  // Two of these endings count as success although nothing was switched here: an attached view
  // already works, and a backend that is no longer alive means the way is free for the new
  // version. With the socket gone the swapper goes to the orphan stop, which is scripted to
  // refuse, and its reason lands in the error toast.
  const std::vector<Case> cases = {
      {report({{"attached", true}}),
       "success Codex is back | Codex attached to the previous backend; the runtime upgrades it when idle. Reopening "
       "the Codex tabs that were waiting."},
      {report({{"alive", false}}),
       "success Codex is back | Codex backend already switched (the extension did it). Reopening the Codex tabs that "
       "were waiting."},
      {report({{"socket_ok", false}}),
       "error Codex switch-over failed | pid 4242 is no longer a Codex app-server; nothing stopped. Reopen a Codex tab "
       "to let the extension try, or restart the workspace."},
  };
  for (const auto& c : cases) {
    world->answers.clear();
    world->events.clear();
    // The orphan stop's guard and the told key must not pass from one case to the next.
    fresh_runtime();
    world->answer("orphan", "TDORPHAN-NOT-CODEX\n");
    world->probe(c.first);
    swap_all();
    EXPECT_EQ(world->toasts(), std::vector<std::string>{c.toast}) << c.first.dump();
  }
}

TEST_F(CodexSwapper, NoReportsAndUnreadableStatesOnlyCostAPause) {
  // Four passes follow from this script. The first probe times out, the second has no installed
  // version, the third is busy but its interrupt brings no report, and the fourth finds the
  // backend idle and switches. Each of the first three costs one pause of 5 s.
  world->answer("probe", std::nullopt);
  world->probe(report({{"installed", json::array()}}));
  world->probe(busy_report);
  world->answer("interrupt", workspace::ExecResult("no report here\n"));
  world->probe(report());
  world->answer("swap", kStatusB);
  swap_all();
  EXPECT_EQ(clock.waits(), (std::vector<base::Duration>{5s, 5s, 5s}));
  EXPECT_EQ(world->count("swap"), 1u);
  EXPECT_NE(log_text().find("[codex-runtime] probe timed out (25s)"), std::string::npos);
}

TEST_F(CodexSwapper, GivesUpAfterThreeMinutesAndStopsTheBackend) {
  // Both kinds of probe stay busy for good, so time alone ends the loop: passes start at 0, 5, 10
  // and so on up to 175 s.
  world->probe(busy_report);
  world->probe(busy_report, "interrupt");
  world->answer("orphan", "TDORPHAN-STOPPED\n");
  swap_all();
  // Passes start while less than 180 s have gone by: 36 pauses of 5 s.
  EXPECT_EQ(world->count("interrupt"), 36u);
  // Giving up falls back to the orphan stop, although the socket still works, and a stop that
  // succeeds is told as a success.
  EXPECT_EQ(world->count("orphan"), 1u);
  EXPECT_EQ(world->toasts(), (std::vector<std::string>{
                                 "success Codex is back | The previous Codex backend would not finish its turn, so "
                                 "Tessaren stopped it and reloaded the editor; Codex now runs its new version. Your "
                                 "Claude chats reload; their conversations are kept."}));
}

TEST_F(CodexSwapper, GivingUpWithoutABackendPid) {
  world->probe(busy_report);
  world->probe(busy_report, "interrupt");
  // From the 37th probe on, the backend has no usable pid.
  for (int i = 0; i < 35; ++i) world->probe(busy_report);
  // One busy report above and 35 from the loop serve the 36 passes. This one answers the probe
  // made after the time is up, so the pid comes from a fresh look at the backend and not from an
  // earlier pass.
  world->probe(report({{"pid", 2.5}}));
  swap_all();
  // 2.5 is no usable pid, so no stop is sent and the user is asked to restart the workspace.
  EXPECT_EQ(world->count("orphan"), 0u);
  EXPECT_EQ(world->toasts(), (std::vector<std::string>{
                                 "error Codex switch-over gave up | The previous Codex backend would not go idle even "
                                 "after interrupting its turns (no backend pid). Restart the workspace to switch Codex "
                                 "versions."}));
}

TEST_F(CodexSwapper, OneAtATime) {
  // The first swapper holds on its first probe until the test lets it go.
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the blocking call, and every holder sees the one release.
  auto released = release->get_future().share();
  std::atomic<int> probes{0};
  // A runtime of its own, as its command has to hang. The command refers to the local counter, so
  // no swapper may still be running when the test ends.
  CodexRuntime holding({.clock = clock,
                        .scripts = {.run = [&probes, released](std::string, std::string /*command*/,
                                                               std::chrono::milliseconds)
                                        -> boost::asio::awaitable<std::optional<workspace::ExecResult>> {
                          ++probes;
                          // The blocking wait is handed to post_blocking and awaited, so it is not
                          // done in the coroutine itself.
                          auto wait = [released] { released.wait(); };
                          co_await base::post_blocking("held probe", wait);
                          // A backend that is not alive counts as consistent, which ends the
                          // swapper after this one probe and keeps the expected count at 1.
                          co_return workspace::ExecResult("TDCXRT " + report({{"alive", false}}).dump() + "\n");
                        }},
                        .emit = recorded(world)});
  holding.spawn_swapper();
  // The first swapper is still in flight here, so this call must start nothing.
  holding.spawn_swapper();
  EXPECT_TRUE(holding.swapper_inflight());
  // Waits up to 2 s for the first probe to begin. The 50 ms after it give a wrongly started second
  // swapper time to show up in the count.
  for (int i = 0; i < 200 && probes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probes.load(), 1);
  release->set_value();
  for (int i = 0; i < 500 && holding.swapper_inflight(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(holding.swapper_inflight());
  // The flag may drop before the task itself is gone. Waiting for the tasks protects the locals
  // they refer to, and the count after it proves that the second call was not merely put off.
  ASSERT_TRUE(base::wait_for_spawned_tasks(5s));
  EXPECT_EQ(probes.load(), 1);
}

// ---- the gate watch ----

class CodexGateWatch : public CodexWorld {
 protected:
  // Runs the watch until it has waited `passes` times after its first delay.
  void watch(int passes) {
    // Without this limit the watch would never return. The number equals the runs of the gate
    // script: watch(4) gives four, as the first test checks.
    clock.allow_waits(passes, StopLoop{});
    CodexBackend backend = codex_backend(runtime());
    // A real swapper would use up the scripted answers and the allowed waits, so the start is only
    // counted.
    backend.start_swapper = [w = world] { ++w->swappers_started; };
    // The watcher is new at each call, while the runtime, the clock and the world carry on.
    CodexGateWatcher watcher(
        {.clock = clock, .backend = backend, .switches = switches, .scripts = scripted(world), .emit = recorded(world)});
    // The exception has to come out of run() unchanged; a loop that caught everything would fail
    // here or never end.
    EXPECT_THROW(run_on_tasks(watcher.run()), StopLoop);
  }
};

TEST_F(CodexGateWatch, OneProbePerGateLine) {
  // The first line is probed, its repeat is not, and an output without a line gives nothing to do.
  // In the last answer the first GATE line counts, 1800000060, which differs from the one handled
  // and so brings the second probe.
  world->answer("gate", "GATE 1800000000\n");
  world->answer("gate", "GATE 1800000000\n");
  world->answer("gate", "\n");
  world->answer("gate", "noise\nGATE 1800000060\r\nGATE 1\n");
  // Not alive means consistent, so each probe ends in a log line and no action.
  world->probe(report({{"alive", false}}));
  watch(4);
  EXPECT_EQ(world->count("gate"), 4u);
  EXPECT_EQ(world->count("probe"), 2u);
  EXPECT_EQ(clock.waits().front(), 40s);
  EXPECT_EQ(clock.waits()[1], 60s);
  EXPECT_EQ(count_of(log_text(), "[codex-runtime] gate watch: Codex.log names the runtime gate; Codex runtime "
                                 "consistent with the installed extension"),
            2u);
}

TEST_F(CodexGateWatch, CareOffRunsNothing) {
  // The switch is looked at before the gate script runs, so the workspace sees no command at all.
  switches.codex_care.store(false);
  world->answer("gate", "GATE 1800000000\n");
  watch(3);
  EXPECT_TRUE(world->commands.empty());
}

TEST_F(CodexGateWatch, AProbeWithoutAReportIsNotTriedAgainForTheSameLine) {
  // Three passes: the first probe times out, the repeated line is passed over, and the newer line
  // gets the second answer.
  world->answer("gate", "GATE 1800000000\n");
  world->answer("gate", "GATE 1800000000\n");
  world->answer("gate", "GATE 1800000060\n");
  world->answer("probe", std::nullopt);
  world->probe(report({{"alive", false}}));
  watch(3);
  EXPECT_EQ(world->count("gate"), 3u);
  // The first line's probe gave no report; only the newer line is probed again.
  EXPECT_EQ(world->count("probe"), 2u);
  // The line is logged after a report was read, so the timed-out probe leaves no such entry.
  EXPECT_EQ(count_of(log_text(), "[codex-runtime] gate watch: Codex.log names the runtime gate;"), 1u);
  // A failed run of the gate script counts as nothing.
  world->answers.clear();
  // The counts start again from zero, so the check after this watch sees its own commands alone.
  world->commands.clear();
  world->answer("gate", workspace::ExecResult(std::unexpected(std::string("exit 1: no"))));
  watch(2);
  EXPECT_EQ(world->count("probe"), 0u);
}

TEST_F(CodexGateWatch, SwitchesAnIdleBackend) {
  world->answer("gate", "GATE 1800000000\n");
  world->probe(report());
  world->answer("swap", kStatusB);
  watch(2);
  // The order is checked too: the reload comes first, then the toast that speaks of it. The second
  // pass sees the same gate line and adds no event.
  ASSERT_EQ(world->events.size(), 2u);
  EXPECT_EQ(world->events[0].first, "reload-vscode-iframe");
  EXPECT_EQ(world->toasts(), (std::vector<std::string>{
                                 "success Codex is back | Codex backend switched 26.414 -> 26.415. The editor reloaded "
                                 "so the Codex tabs attach to it; Claude chats keep their conversations."}));
  EXPECT_EQ(world->events[1].second["duration"], 12000);
}

TEST_F(CodexGateWatch, FailuresAreLoggedAndNotRetriedForTheSameLine) {
  world->answer("gate", "GATE 1800000000\n");
  world->probe(report());
  world->answer("swap", workspace::ExecResult("nope\n"));
  watch(3);
  // Three passes see the same line, and the failed switch is tried in the first of them. A new
  // gate line is needed for another try.
  EXPECT_EQ(world->count("swap"), 1u);
  EXPECT_NE(log_text().find("[codex-runtime] gate watch: switch-over failed: launcher did not switch the backend: nope | "
                            "status: "),
            std::string::npos);
  // A failed switch from the watch goes to the log alone, with neither a toast nor a reload.
  EXPECT_TRUE(world->events.empty());
}

TEST_F(CodexGateWatch, StopsAnOrphanedBackend) {
  world->answer("gate", "GATE 1800000000\n");
  // A new number makes the second pass probe again. The clock has moved just 60 s since the stop,
  // so the ten-minute guard refuses and the refusal is only logged, leaving one toast.
  world->answer("gate", "GATE 1800000100\n");
  world->probe(report({{"socket_ok", false}}));
  world->answer("orphan", "TDORPHAN-STOPPED\n");
  watch(3);
  EXPECT_EQ(world->count("orphan"), 1u);
  EXPECT_EQ(world->toasts().size(), 1u);
  EXPECT_NE(world->toasts()[0].find(". Your Claude chats reload; their conversations are kept."), std::string::npos);
  EXPECT_NE(log_text().find("[codex-runtime] gate watch: orphan not replaced: replaced one less than ten minutes ago; "
                            "leaving it"),
            std::string::npos);
}

TEST_F(CodexGateWatch, ABlockedBackendIsToldOnceAndHandedToOneSwapper) {
  world->answer("gate", "GATE 1800000000\n");
  // Two different lines bring two probes of the same blocked state. The gate key is equal both
  // times, hence one toast.
  world->answer("gate", "GATE 1800000100\n");
  world->probe(report({{"busy", busy({{"t1", "Fix tests"}})}}));
  watch(3);
  EXPECT_EQ(world->count("probe"), 2u);
  EXPECT_EQ(world->toasts().size(), 1u);
  // The watch asks for a swapper on each blocked probe and does not check whether one is running.
  // That check belongs to the runtime's spawn_swapper, which is replaced by the counter here.
  EXPECT_EQ(world->swappers_started, 2);
}

}  // namespace
}  // namespace td::ai
