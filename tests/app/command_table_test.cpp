// The invoke command table: names, typed argument readers, rejection texts, threads, and the
// application's own commands.

#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/app_commands.h"
#include "app/commands/capabilities.h"
#include "app/commands/command_table.h"
#include "app/commands_test_support.h"
#include "app/window/zoom.h"
#include "base/appdata_fixture.h"
#include "base/module_info.h"
#include "base/port_config.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "core/desktop/desktop.h"
#include "core/health/health.h"
#include "net/loopback_test_support.h"
#include "setup/setup.h"
#include "support/no_browsers.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"
#include "shell/main_thread.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/runtime/workspace_stats.h"
#include "workspace/test_runner.h"

namespace td::app {
namespace {

// Because a handled call carries JSON text, a string result arrives with its quotes and an empty
// one as `null`; a rejected call carries the bare message.
struct Answer {
  bool ok = false;
  std::string payload;  // JSON text or error text
};

// Calls the table as the shell does and waits for the one answer.
Answer call_on(const CommandTable& table, std::string command, nlohmann::json args = nlohmann::json::object()) {
  // Shared, because the responder may be called on another thread and needs the promise for as
  // long as it exists itself.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<int>(0);
  shell::InvokeResponder reply([promise, answered](bool ok, std::string payload) {
    // A second set_value() on a promise throws, so only the first answer is passed on and a later
    // one is dropped.
    if ((*answered)++ == 0) promise->set_value({ok, std::move(payload)});
  });
  // The call claims to come from the main window's own page.
  shell::InvokeCall c{std::move(command), std::move(args), "td", "td", "tessaren-app://localhost"};
  table.handle(std::move(c), std::move(reply), nullptr);
  // There is no time limit: a command that never answers leaves the test hanging here.
  return future.get();
}

// The same on a table of the program's own owners.
Answer call(std::string command, nlohmann::json args = nlohmann::json::object()) {
  // A fresh table for every call, so whatever carries over from one call to the next in these
  // tests lives in files or in process-wide state, not in the table.
  const CommandTable table(
      {.opener = td::test::opener_without_browsers(),
       .waits = workspace::testing::system_waits(),
       .telemetry = td::test::test_telemetry(),
       .runner = workspace::program_runner(),
       .sign_in = td::test::test_sign_in().state,
       .claude_auth = td::test::test_sign_in().claude,
       .offline_log = td::test::test_sign_in().offline_log});
  return call_on(table, std::move(command), std::move(args));
}

class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    // SetUp runs for every test, but the mark is set once for the whole process, on the thread
    // that runs the tests.
    std::call_once(once, [] { shell::mark_main_thread(); });
  }
  // gtest builds a new fixture object for each test, so each gets its own data directory object;
  // `read`, `write` and `logged` work on its files.
  testing::PrivateAppData data;
};

TEST_F(CommandTableTest, HoldsTheHundredAndSixteenCommandsEachGrantedToTheMainWindow) {
  // The set drops repeated names and the list does not, so both having 116 entries proves that no
  // name occurs twice.
  std::set<std::string_view> names;
  for (const auto& def : command_defs()) {
    names.insert(def.name);
    EXPECT_FALSE(grants_of(def.name).empty()) << def.name;
  }
  EXPECT_EQ(names.size(), 116u);
  EXPECT_EQ(command_defs().size(), 116u);
}

// Names are matched exactly: a capital letter or a trailing space makes an unknown name.
// `setup_claude` is granted to the main window by the capability table and still ends here,
// because a grant alone does not make a command.
TEST_F(CommandTableTest, UnknownNamesAreRejectedAsNotFound) {
  for (const char* name : {"get_bootstrap_steps", "get_setup_progress", "get_virgin_progress",
                           "get_workspace_runtime_kind", "replay_claude_login", "Get_ports", "get_ports ",
                           "setup_claude"}) {
    const Answer a = call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, fmt::format("Command {} not found", name));
  }
}

// Port numbers must fit 0 to 65535, so 70000 and -1 are wrong values, whereas 80.5 and "80" are
// wrong types; nothing is converted. A key the command does not know is ignored. In the capture
// row x, y and h are fine and only w fails, being one above the i32 maximum of 2147483647.
TEST_F(CommandTableTest, ArgumentsAreReadWithTheirTypesAndTheFirstFailureRejects) {
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;  // empty: the call is handled
  };
  const Case cases[] = {
      {"check_port", {{"port", 70000}}, "invalid args `port` for command `check_port`: invalid value: integer `70000`, expected u16"},
      {"check_port", {{"port", -1}}, "invalid args `port` for command `check_port`: invalid value: integer `-1`, expected u16"},
      {"check_port", {{"port", 80.5}}, "invalid args `port` for command `check_port`: invalid type: floating point `80.5`, expected u16"},
      {"check_port", {{"port", "80"}}, "invalid args `port` for command `check_port`: invalid type: string \"80\", expected u16"},
      {"check_port", nlohmann::json::object(), "invalid args `port` for command `check_port`: command check_port missing required key port"},
      {"check_port", {{"port", 8080}, {"extra", true}}, ""},
      {"snooze_blocked_step", {{"stepId", "x"}},
       "invalid args `durationMinutes` for command `snooze_blocked_step`: command snooze_blocked_step missing required key durationMinutes"},
      {"snooze_blocked_step", {{"durationMinutes", 5}},
       "invalid args `stepId` for command `snooze_blocked_step`: command snooze_blocked_step missing required key stepId"},
      {"glass_set_interactive_rects", {{"rects", nlohmann::json::array()}}, ""},
      {"glass_set_interactive_rects", {{"rects", {{1, 2, 3, 4}, {5, 6, 7, 8}}}}, ""},
      {"glass_set_interactive_rects", {{"rects", {{1, 2, 3}}}},
       "invalid args `rects` for command `glass_set_interactive_rects`: invalid length 3, expected a rectangle [x, y, width, height]"},
      {"annotate_desktop_set_lock", {{"on", true}}, ""},
      {"annotate_desktop_set_lock", {{"on", 1}},
       "invalid args `on` for command `annotate_desktop_set_lock`: invalid type: integer `1`, expected a boolean"},
      {"annotate_desktop_capture", {{"x", -5}, {"y", 0}, {"w", 2147483648LL}, {"h", 1}},
       "invalid args `w` for command `annotate_desktop_capture`: invalid value: integer `2147483648`, expected i32"},
      {"log_frontend_error", {{"error", nullptr}},
       "invalid args `error` for command `log_frontend_error`: invalid type: null, expected a string"},
      {"run_all_setup_steps", {{"force", "yes"}},
       "invalid args `force` for command `run_all_setup_steps`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // The whole path is used and not just the reader, so rows without an error text really run
    // their command.
    const Answer a = call(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << c.command << " " << c.args << ": " << a.payload;
    } else {
      EXPECT_FALSE(a.ok) << c.command << " " << c.args;
      EXPECT_EQ(a.payload, c.error);
    }
  }
}

TEST_F(CommandTableTest, OptionalArgumentsMayBeNullOrLeftOutAndAnyJsonPassesThrough) {
  // The reader is called directly here, because calling the command would try to open a window.
  const auto& def = *find_command("open_settings_window");
  for (const auto& payload : {nlohmann::json{{"section", nullptr}}, nlohmann::json::object()}) {
    auto args = read_command_args(def, payload);
    ASSERT_TRUE(args);
    // A null and a missing key look the same to the command; neither is an error for an optional
    // argument.
    EXPECT_FALSE(args->opt_text("section").has_value());
  }
  const auto& proxy = *find_command("auth_proxy");
  // An object, an array and a bare number must all come through unchanged, as the body is handed
  // on without a type of its own.
  for (const auto& body : {nlohmann::json{{"a", 1}}, nlohmann::json::array({1, "x"}), nlohmann::json(4.5)}) {
    auto args = read_command_args(proxy, {{"path", "/p"}, {"method", "POST"}, {"body", body}});
    ASSERT_TRUE(args);
    EXPECT_EQ(args->any("body"), body);
  }
}

TEST_F(CommandTableTest, SharedStateCommandsWaitForTheirValues) {
  // The state belongs to the process and not to a table, so the test sets it explicitly instead of
  // relying on what ran before.
  place_shared_state(SharedState::workspace_runtime, false);
  const Answer a = call("get_container_status");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.payload.starts_with("invalid args `runtime` for command `get_container_status`: state not managed"))
      << a.payload;
  // With the state in place the same call gets past the argument check, and the answer comes from
  // the command itself.
  place_shared_state(SharedState::workspace_runtime, true);
  EXPECT_EQ(call("get_container_status").payload, "not available in this build");
  // Put back for the tests that follow in this process.
  place_shared_state(SharedState::workspace_runtime, false);
}

TEST_F(CommandTableTest, ContainerStatsAnswerAndKeepTheLatestSnapshot) {
  // Clears what another test may have left, so that the snapshot read below can only come from
  // this call.
  health::reset_workspace_stats();
  // No machine is registered.
  const CommandTable table({.listing = {.registered = [] { return std::expected<bool, std::string>(false); }},
                            .opener = td::test::opener_without_browsers(),
                            .waits = workspace::testing::system_waits(),
                            .telemetry = td::test::test_telemetry(),
                            .runner = workspace::program_runner(),
                            .sign_in = td::test::test_sign_in().state,
                            .claude_auth = td::test::test_sign_in().claude,
                            .offline_log = td::test::test_sign_in().offline_log});
  place_shared_state(SharedState::workspace_runtime, true);
  const Answer a = call_on(table, "get_container_stats");
  place_shared_state(SharedState::workspace_runtime, false);
  EXPECT_TRUE(a.ok);
  // Having no workspace is an answer and not a rejection: the call succeeds and the JSON carries
  // `ok: false` with the reason.
  EXPECT_EQ(a.payload, R"({"error":"workspace not set up","no_container":true,"ok":false,"runtime":"nspawn_host"})");
  const auto stored = health::last_workspace_stats();
  ASSERT_TRUE(stored);
  // The stored snapshot has to be the very text the page got, key order included.
  EXPECT_EQ(stored->second.dump(), a.payload);
  health::reset_workspace_stats();
}

TEST_F(CommandTableTest, ScreenshotPanelSaysWhyThereIsNoPicture) {
  // No page-debugging endpoint listens on the cdp port, as with this program's engine.
  const base::PortConfig saved = base::get_runtime_ports();
  base::PortConfig ports = saved;
  ports.hostname = "127.0.0.1";
  // A port just found free, so the connection attempt fails rather than reaching some other
  // program.
  ports.cdp = td::test::free_port();
  base::set_runtime_ports(ports);
  const Answer a = call("screenshot_panel", {{"panel", "setup"}});
  base::set_runtime_ports(saved);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.payload.starts_with("CDP not available: ")) << a.payload;
}

// A command without a working owner keeps the shape its page expects: a JSON object with `ok:
// false`, a plain false, a null or a list, and an error text only where the page handles a
// rejection.
TEST_F(CommandTableTest, CommandsOfLaterSubsystemsAnswerNotAvailableInTheirShape) {
  EXPECT_EQ(call("run_setup_step", {{"stepId", "docker"}}).payload, "Unknown setup step: docker");
  EXPECT_FALSE(call("run_setup_step", {{"stepId", "docker"}}).ok);
  EXPECT_EQ(call("first_run_intro_active").payload, "false");
  EXPECT_EQ(call("disk_reclaim_status").payload, R"({"error":"not available in this build","ok":false})");
  EXPECT_EQ(nlohmann::json::parse(call("get_setup_steps").payload).size(), 8u);
  EXPECT_EQ(call("get_halt_banner").payload, "null");
  EXPECT_EQ(call("restart_now").payload, "restart_now only supported on Windows");
  // Once the owning subsystem answers, its answer is the command's.
  const CommandTable answered({.setup = {.answer = [](std::string_view name, const nlohmann::json&,
                                                     const shell::AppHandle&) -> setup::Answer {
    if (name == "virgin_probe") return nlohmann::json{{"found", false}};
    return std::unexpected(std::string(base::kNotAvailable));
  }},
                            .opener = td::test::opener_without_browsers(),
                            .waits = workspace::testing::system_waits(),
                            .telemetry = td::test::test_telemetry(),
                            .runner = workspace::program_runner(),
                            .sign_in = td::test::test_sign_in().state,
                            .claude_auth = td::test::test_sign_in().claude,
                            .offline_log = td::test::test_sign_in().offline_log});
  EXPECT_EQ(call_on(answered, "virgin_probe").payload, R"({"found":false})");
  // The refusal does not reach the page: a command that promises a list answers an empty one.
  EXPECT_EQ(call_on(answered, "get_setup_steps").payload, "[]");
}

TEST_F(CommandTableTest, TaskCommandsAnswerFromTheBlockingPoolAndMainCommandsAtOnce) {
  // Which thread runs the owner can be seen only from inside the callback, so the finding travels
  // out through a promise.
  std::promise<bool> on_the_pool;
  auto seen = on_the_pool.get_future();
  {
    const CommandTable table({.setup = {.answer = [&](std::string_view name, const nlohmann::json&,
                                                      const shell::AppHandle&) -> setup::Answer {
      // The name is checked first because a promise can be set only once; a call for another name
      // must not touch it.
      if (name != "virgin_probe") return std::unexpected(std::string(base::kNotAvailable));
      on_the_pool.set_value(base::blocking_pool().get_executor().running_in_this_thread());
      return nlohmann::json{{"found", false}};
    }},
                            .opener = td::test::opener_without_browsers(),
                            .waits = workspace::testing::system_waits(),
                            .telemetry = td::test::test_telemetry(),
                            .runner = workspace::program_runner(),
                            .sign_in = td::test::test_sign_in().state,
                            .claude_auth = td::test::test_sign_in().claude,
                            .offline_log = td::test::test_sign_in().offline_log});
    EXPECT_EQ(call_on(table, "virgin_probe").payload, R"({"found":false})");
  }
  EXPECT_TRUE(seen.get());

  // A task command that waits for set-up's steps is awaited, not run on the blocking pool.
  std::promise<bool> off_the_pool;
  // The second half is the counterpart: the owner is a coroutine here, and while it waits for long
  // set-up steps it must not occupy a thread of the blocking pool.
  auto awaited = off_the_pool.get_future();
  {
    const CommandTable table({.setup = {.run = [&](std::string name, nlohmann::json args,
                                                   shell::AppHandle) -> boost::asio::awaitable<setup::Answer> {
      if (name != "run_all_setup_steps") co_return std::unexpected(std::string(base::kNotAvailable));
      off_the_pool.set_value(!base::blocking_pool().get_executor().running_in_this_thread());
      // Sending the argument back shows that it reached the coroutine unchanged.
      co_return nlohmann::json{{"force", args["force"]}};
    }},
                            .opener = td::test::opener_without_browsers(),
                            .waits = workspace::testing::system_waits(),
                            .telemetry = td::test::test_telemetry(),
                            .runner = workspace::program_runner(),
                            .sign_in = td::test::test_sign_in().state,
                            .claude_auth = td::test::test_sign_in().claude,
                            .offline_log = td::test::test_sign_in().offline_log});
    EXPECT_EQ(call_on(table, "run_all_setup_steps", {{"force", true}}).payload, R"({"force":true})");
  }
  EXPECT_TRUE(awaited.get());

  // A plain bool without any waiting is the point: it can be true after handle() returns only if
  // the command answered within that call.
  bool answered = false;
  shell::InvokeResponder reply([&](bool ok, std::string) { answered = ok; });
  const CommandTable table(
      {.opener = td::test::opener_without_browsers(),
       .waits = workspace::testing::system_waits(),
       .telemetry = td::test::test_telemetry(),
       .runner = workspace::program_runner(),
       .sign_in = td::test::test_sign_in().state,
       .claude_auth = td::test::test_sign_in().claude,
       .offline_log = td::test::test_sign_in().offline_log});
  table.handle({"get_proxy_base_url", nlohmann::json::object(), "td", "td", ""}, std::move(reply), nullptr);
  // True also means that the answer was a success, since the responder stores `ok` itself.
  EXPECT_TRUE(answered);
}

TEST_F(CommandTableTest, PortCommands) {
  EXPECT_EQ(call("get_proxy_base_url").payload, fmt::format("\"http://localhost:{}\"", base::get_runtime_ports().proxy));
  auto ports = nlohmann::json::parse(call("get_runtime_ports").payload);
  EXPECT_EQ(ports["hostname"], "127.0.0.1");
  // The running set in the configuration's own order; the port list with sorted keys.
  const std::string running = call("get_runtime_ports").payload, listed = call("get_ports").payload;
  EXPECT_LT(running.find("\"code_server\""), running.find("\"proxy\"")) << running;
  EXPECT_LT(running.find("\"proxy\""), running.find("\"control\"")) << running;
  EXPECT_LT(running.find("\"cdp\""), running.find("\"hostname\"")) << running;
  EXPECT_TRUE(listed.starts_with("{\"cdp\":")) << listed;
  EXPECT_LT(listed.find("\"hostname\""), listed.find("\"proxy\"")) << listed;
  // Apart from the order of keys, both commands give the same values.
  EXPECT_EQ(nlohmann::json::parse(listed), ports);
  const Answer check = call("check_port", {{"port", 8080}});
  ASSERT_TRUE(check.ok);
  auto answer = nlohmann::json::parse(check.payload);
  EXPECT_EQ(answer["port"], 8080);
  EXPECT_EQ(answer["available"], !answer["in_use"].get<bool>());

  // A mixed set: the number and the host name are taken, while `"x"` is no port and leaves cdp at
  // its stored 47085. One bad value does not reject the call.
  ASSERT_TRUE(call("set_ports", {{"ports", {{"proxy", 41001}, {"cdp", "x"}, {"hostname", "localhost"}}}}).ok);
  // Read from disk, because a saved set applies only from the next launch; the running ports do
  // not show it.
  const auto saved = base::PortConfig::load_from_disk();
  EXPECT_EQ(saved.proxy, 41001);
  EXPECT_EQ(saved.cdp, 47085);
  EXPECT_EQ(saved.hostname, "localhost");
  EXPECT_TRUE(data.logged("[ports] saved: code_server=7380 proxy=41001 control=47084 cdp=47085 host=localhost (applies next launch)"));
  // Out of range or not a whole number: the stored port stays; 0 is a port; a value that is not an
  // object writes the stored set back as it is.
  const struct {
    nlohmann::json ports;
    std::uint16_t proxy;
  } rows[] = {{{{"proxy", 70000}}, 41001}, {{{"proxy", 41003.5}}, 41001}, {{{"proxy", "41004"}}, 41001},
              {{{"proxy", 0}}, 0},         {nlohmann::json::array({1, 2}), 0},  {{{"proxy", 41001}}, 41001}};
  for (const auto& row : rows) {
    ASSERT_TRUE(call("set_ports", {{"ports", row.ports}}).ok) << row.ports.dump();
    EXPECT_EQ(base::PortConfig::load_from_disk().proxy, row.proxy) << row.ports.dump();
  }
  EXPECT_TRUE(data.logged("[ports] saved: code_server=7380 proxy=0 control=47084 cdp=47085 host=localhost (applies next launch)"));
  EXPECT_EQ(base::PortConfig::load_from_disk(), saved);
  // A host name that is not a loopback name of ours is refused, and nothing is saved.
  const Answer foreign = call("set_ports", {{"ports", {{"proxy", 41002}, {"hostname", "127.0.0.2"}}}});
  EXPECT_FALSE(foreign.ok);
  EXPECT_NE(foreign.payload.find("hostname must be a loopback host name"), std::string::npos) << foreign.payload;
  EXPECT_EQ(base::PortConfig::load_from_disk(), saved);
}

// The page reads the wiki's address from the program: the configured one when the program would
// use it itself, else the built-in one.
TEST_F(CommandTableTest, TheWikiBaseIsTheConfiguredOneWhenTheProgramWouldUseIt) {
  // Asked before any wiki.json exists, so this is the built-in address that the fallback rows
  // below are compared with.
  const std::string builtin = nlohmann::json::parse(call("get_wiki_base").payload).get<std::string>();
  EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
  // With no value given the variable is absent during the rows, whatever the environment of the
  // test run holds.
  td::test::ScopedEnv plain("TD_TEST_WIKI_HTTP", std::nullopt);
  std::filesystem::create_directories(data.config());
  struct Case {
    std::string file;
    std::string base;
  };
  // The first row loses its trailing slash, so that paths can be appended. The javascript row
  // needs the `j` delimiter because its text contains `)"`, which would end an ordinary raw
  // string.
  for (const Case& c : std::vector<Case>{
           {R"({"base": "https://wiki.example.org/"})", "https://wiki.example.org"},
           {R"({"base": "http://127.0.0.1:9"})", builtin},           // plain http only for the tests' stand-ins
           {R"j({"base": "javascript:alert(1)"})j", builtin},
           {R"({"base": 7})", builtin},
           {"not json", builtin},
       }) {
    SCOPED_TRACE(c.file);
    // The file is rewritten between calls in the same process, so this also checks that the
    // setting is read at each call and not kept from the first.
    td::test::spit(data.config() / "wiki.json", c.file);
    const Answer a = call("get_wiki_base");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(nlohmann::json::parse(a.payload), c.base);
  }
  // With the variable set, the very address refused above is accepted. It shadows `plain` for the
  // same name; destruction in reverse order undoes the inner setting first.
  td::test::ScopedEnv loopback("TD_TEST_WIKI_HTTP", "1");
  td::test::spit(data.config() / "wiki.json", R"({"base": "http://127.0.0.1:9"})");
  EXPECT_EQ(nlohmann::json::parse(call("get_wiki_base").payload), "http://127.0.0.1:9");
}

// The icon picker searches the configured icon service: a plain https address, or a stand-in of it
// on this computer's loopback; anything else, or no setting, is the public service.
TEST_F(CommandTableTest, TheIconSearchBaseIsTheConfiguredPlainAddress) {
  const std::string builtin = "https://api.iconify.design";
  // No icons.json yet: a missing setting quietly means the public service.
  EXPECT_EQ(nlohmann::json::parse(call("get_icon_search_base").payload), builtin);
  std::filesystem::create_directories(data.config());
  struct Case {
    std::string file;
    std::string base;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"base": "https://icons.example.org/v2/"})", "https://icons.example.org/v2"},
           {R"({"base": "http://127.0.0.1:9"})", "http://127.0.0.1:9"},
           {R"({"base": "http://icons.example.org"})", builtin},
           {R"({"base": "http://10.0.0.7:9"})", builtin},
           {R"j({"base": "javascript:alert(1)"})j", builtin},
           {R"({"base": "https://icons.example.org/?q=\"x\""})", builtin},
           {R"({"base": "https://user@icons.example.org"})", builtin},
           {R"({"base": 7})", builtin},
           {"not json", builtin},
       }) {
    SCOPED_TRACE(c.file);
    td::test::spit(data.config() / "icons.json", c.file);
    const Answer a = call("get_icon_search_base");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(nlohmann::json::parse(a.payload), c.base);
  }
  // The fallback is not silent for a bad setting: the log names the service used instead.
  EXPECT_TRUE(data.logged("names an icon service that is not a plain https address; using https://api.iconify.design"));
}

TEST_F(CommandTableTest, SetupStateIsDerivedAndTheStoredTextChecked) {
  EXPECT_EQ(call("get_setup_state").payload, "\"never-run\"");
  ASSERT_TRUE(call("set_setup_state", {{"state", "complete"}}).ok);
  EXPECT_EQ(data.read("setup-state.txt"), "complete");
  // Still `never-run` although the file says `complete`: the stored text is not what the answer is
  // built from.
  EXPECT_EQ(call("get_setup_state").payload, "\"never-run\"");
  // The accepted forms are checked before writing, and the message repeats the refused word.
  EXPECT_EQ(call("set_setup_state", {{"state", "done"}}).payload,
            "Invalid state 'done'. Must be 'never-run', 'complete', or 'incomplete:{phase}'");
}

TEST_F(CommandTableTest, SavedZoomReadsLeniently) {
  // No zoom file has been written yet, which counts as 1.0.
  EXPECT_EQ(get_saved_zoom(), 1.0);
  // White space around the number and a plus sign are accepted. The text must be a number to its
  // end: `1.2x` gives the default 1.0 and not 1.2. 1.5 and 2.25 have exact binary forms, so
  // comparing with == is sound.
  const std::pair<const char*, double> cases[] = {
      {" 1.5\n", 1.5}, {"abc", 1.0}, {"", 1.0}, {"+2.25", 2.25}, {"1e0", 1.0}, {"1.2x", 1.0}};
  for (const auto& [text, want] : cases) {
    data.write("zoom.txt", text);
    EXPECT_EQ(get_saved_zoom(), want) << text;
  }
}

TEST_F(CommandTableTest, SaveZoomLevelWritesTwoDecimalsAndLogsThePercentage) {
  ASSERT_TRUE(call("save_zoom_level", {{"level", 1.25}}).ok);
  EXPECT_EQ(data.read("zoom.txt"), "1.25");
  EXPECT_TRUE(data.logged("[zoom] Saved 125%"));
  // Rounded and not cut: 1.257 becomes 1.26.
  ASSERT_TRUE(call("save_zoom_level", {{"level", 1.257}}).ok);
  EXPECT_EQ(data.read("zoom.txt"), "1.26");
  // The level is not limited on its way to the file: 50 is stored as it is and logged as 50 x 100
  // = 5000%.
  ASSERT_TRUE(call("save_zoom_level", {{"level", 50}}).ok);
  EXPECT_EQ(data.read("zoom.txt"), "50.00");
  EXPECT_TRUE(data.logged("[zoom] Saved 5000%"));
}

TEST_F(CommandTableTest, ApplicationCommands) {
  ASSERT_TRUE(call("log_frontend_error", {{"error", "TypeError: boom"}}).ok);
  EXPECT_TRUE(data.logged(" TypeError: boom\n"));

  // Declared outside the block so that the count is still there after the replaced parts are gone.
  int quits = 0;
  {
    base::ScopedInstall tray(desktop::shell_parts(), [&](desktop::ShellParts& parts) {
      // Stands in for quitting, which would otherwise be asked of the program while the test is
      // running in it.
      parts.quit_app = [&](const shell::AppHandle&) { ++quits; };
      parts.tray_host_present = [] { return true; };
    });
    EXPECT_EQ(call("quit_tessaren").payload, "null");
    EXPECT_EQ(call("tray_host_present").payload, "true");
  }
  EXPECT_EQ(quits, 1);

  std::optional<std::string> tool;
  {
    base::ScopedInstall bar(desktop::tools(), [&](desktop::Tools& tools) {
      // Takes only the first parameter and ignores the others; the optional tells "called with a
      // tool" from "never called".
      tools.save_annotate_bar = [&](auto t, auto, auto) { tool = t; };
    });
    // A null colour is passed along with a real tool, so remembering one does not require the
    // other.
    ASSERT_TRUE(call("annotate_desktop_remember", {{"tool", "pen"}, {"color", nullptr}}).ok);
  }
  EXPECT_EQ(tool, "pen");

  // Cleared first, so that the true read below can only come from the command.
  set_annotate_overlay_ready(false);
  ASSERT_TRUE(call("annotate_desktop_ready").ok);
  EXPECT_TRUE(annotate_overlay_ready());

  // No main window here: nothing to focus and nothing to open the inspector on.
  EXPECT_EQ(call("focus_td_main_window").payload, "null");
}

}  // namespace
}  // namespace td::app

// ---- a page in a window calls the commands through the shell ----

#include "app/window_harness.h"

namespace td::app {
namespace {

using testing::WindowTest;

// Calls of the same command stay in the order of the results, so `[0]` and `[1]` below mean the
// page's first and second call of it.
std::map<std::string, std::vector<nlohmann::json>> by_command(const nlohmann::json& results) {
  std::map<std::string, std::vector<nlohmann::json>> out;
  for (const auto& r : results) out[r["cmd"].get<std::string>()].push_back(r);
  return out;
}

// Built in the same form as outcome(), so that whole answers compare with one ==: a failure is a
// text under `value`, a success any JSON value.
nlohmann::json rejected(std::string text) { return {{"ok", false}, {"value", std::move(text)}}; }
nlohmann::json answered(nlohmann::json value) { return {{"ok", true}, {"value", std::move(value)}}; }
// Leaves out the command name and whatever else a result carries.
nlohmann::json outcome(const nlohmann::json& r) { return {{"ok", r["ok"]}, {"value", r["value"]}}; }

using CommandPageTest = WindowTest;

TEST_F(CommandPageTest, MainWindowPageGetsEveryClassOfAnswer) {
  auto window = open("td");
  ASSERT_TRUE(window);
  const auto results = by_command(page_results(*window));
  // Stops here with a clear message; the `at` calls below would otherwise throw for the first
  // missing command.
  ASSERT_FALSE(results.empty()) << "the page made no calls";
  // The value is the bare string here, without the quotes seen in the table tests: the page has
  // already parsed the JSON text.
  EXPECT_EQ(outcome(results.at("get_proxy_base_url")[0]),
            answered(fmt::format("http://localhost:{}", base::get_runtime_ports().proxy)));
  EXPECT_EQ(outcome(results.at("check_port")[0]),
            rejected("invalid args `port` for command `check_port`: invalid value: integer `70000`, expected u16"));
  // The page's first call with 70000 was rejected; this second one shows that a failed call does
  // not spoil the next.
  EXPECT_EQ(results.at("check_port")[1]["value"]["port"], 8080);
  EXPECT_EQ(outcome(results.at("snooze_blocked_step")[0]),
            rejected("invalid args `durationMinutes` for command `snooze_blocked_step`: command snooze_blocked_step "
                     "missing required key durationMinutes"));
  EXPECT_EQ(outcome(results.at("get_bootstrap_steps")[0]), rejected("Command get_bootstrap_steps not found"));
  // The voice input's owner, the desktop tools, is not installed in this test.
  EXPECT_EQ(outcome(results.at("voice_start_listening")[0]), rejected("not available in this build"));
  EXPECT_EQ(outcome(results.at("run_setup_step")[0]), rejected("Unknown setup step: docker"));
  EXPECT_EQ(outcome(results.at("restart_now")[0]), rejected("restart_now only supported on Windows"));
  // A command without a result resolves to null in the page.
  EXPECT_EQ(outcome(results.at("glass_set_interactive_rects")[0]), answered(nullptr));
  EXPECT_EQ(outcome(results.at("log_frontend_error")[0]), answered(nullptr));
  EXPECT_EQ(outcome(results.at("save_zoom_level")[0]), answered(nullptr));
  EXPECT_EQ(outcome(results.at("first_run_intro_active")[0]), answered(false));
  // An operation of the shell itself, answered through the same channel as the program's commands.
  EXPECT_EQ(outcome(results.at("shell:window|is_fullscreen")[0]), answered(false));
  EXPECT_TRUE(data.logged(" page says hello\n"));
  // The zoom went to the file and into the live web view.
  EXPECT_EQ(data.read("zoom.txt"), "1.25");
  // The table tests could check only the file; with a real window the same command must change the
  // view too.
  EXPECT_DOUBLE_EQ(window->zoom(), 1.25);
  EXPECT_TRUE(data.logged("[zoom] Saved 125%"));
}

// The label `td-console` has no grant for anything this page calls. The refusal comes ahead of the
// table: every call gets the ACL text, whatever its name or arguments.
TEST_F(CommandPageTest, WindowWithoutAGrantIsRefusedEveryCommand) {
  auto window = open("td-console");
  ASSERT_TRUE(window);
  const auto results = page_results(*window);
  ASSERT_FALSE(results.empty());
  for (const auto& r : results) {
    EXPECT_EQ(outcome(r), rejected(fmt::format("Command {} not allowed by ACL", r["cmd"].get<std::string>())));
  }
  // The answer alone would not prove that nothing ran; the missing log line shows that the refused
  // command had no effect.
  EXPECT_FALSE(data.logged("page says hello"));
}

}  // namespace
}  // namespace td::app
