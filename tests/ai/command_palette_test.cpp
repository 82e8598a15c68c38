// The command palette driver and its trusted-input session against a scripted page-debugging
// endpoint: which page is the workbench, how an answer is told apart from everything else on
// the connection, and every way a palette run ends, checked by the exact requests it sent.

#include <map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/pages/command_palette.h"
#include "ai/pages/devtools_session.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "devtools_endpoint.h"
#include "support/run_on_tasks.h"
#include "webview/eval/cdp_gate.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using webview::GateContext;

using td::test::run_on_tasks;

// Dials the address and, when that worked, sends one request: the dial's error or the answer.
boost::asio::awaitable<std::expected<std::optional<json>, std::string>> dial_and_ask(std::string address,
                                                                                   std::string method,
                                                                                   DevtoolsSessionTiming timing) {
  // Two failures stay apart here: a dial that fails gives the error text, while a request that
  // gets no answer gives a value holding nullopt.
  auto session = co_await devtools_session_open(std::move(address), timing);
  if (!session) co_return std::unexpected(session.error());
  json params{{"x", "y"}};
  // The request id is fixed at 2, so scripted frames with id 2.0, "2" or 3 are near misses of this
  // very request.
  co_return co_await rpc(*session, 2, method, std::move(params), timing);
}

// The port has to equal the code_server port that SetUp installs, because the search for the
// workbench page goes by that setting.
constexpr const char* kWorkbench = "http://localhost:7380/?folder=/home/velk/project";

// The endpoint puts the id of the incoming request in place of "$id", so one scripted answer fits
// a request with whatever id.
json answer(json result = json::object()) { return {{"send", {{"id", "$id"}, {"result", std::move(result)}}}}; }
// Runtime.evaluate wraps its value twice, so "yes" becomes {"result":{"result":{"value":"yes"}}}
// in the frame.
json value_answer(json value) { return answer({{"result", {{"value", std::move(value)}}}}); }

// The endpoint replaces {ws} with its own socket address, which is why tests compare with
// endpoint.ws(path) and not with fixed text.
json page(std::string url, std::string path = "/devtools/page/1") {
  return {{"type", "page"}, {"url", std::move(url)}, {"webSocketDebuggerUrl", "{ws}" + path}};
}

// A request without an id is listed as -1 instead of being dropped, so it still makes a comparison
// of the sent ids fail.
std::vector<std::int64_t> ids_of(const std::vector<json>& commands) {
  std::vector<std::int64_t> ids;
  for (const auto& command : commands) ids.push_back(command.value("id", std::int64_t{-1}));
  return ids;
}

// Both ends of a range count: {{1, 3}, {10, 11}} gives 1, 2, 3, 10, 11, and a single request is
// written {40, 40}.
std::vector<std::int64_t> ids(std::initializer_list<std::pair<std::int64_t, std::int64_t>> ranges) {
  std::vector<std::int64_t> out;
  for (auto [from, to] : ranges) {
    for (auto id = from; id <= to; ++id) out.push_back(id);
  }
  return out;
}

class PaletteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    // Only the editor's port is changed. The other ports are read first and written back as they
    // were.
    base::PortConfig ports = base::get_runtime_ports();
    ports.code_server = 7380;
    base::set_runtime_ports(ports);
  }
};

// --- finding the workbench page ---------------------------------------------------------------

TEST_F(PaletteSessionTest, OnlyTheFirstPageShowingTheWorkbenchGivesItsAddress) {
  const json worker = {{"type", "service_worker"}, {"url", kWorkbench}, {"webSocketDebuggerUrl", "{ws}/w"}};
  // The search stops at the first page with the workbench address even when that page has no
  // socket, so this entry hides the usable page "/f" behind it and nothing is found.
  const json without_socket = {{"type", "page"}, {"url", kWorkbench}};
  struct Case {
    const char* name;
    // Braces holding pairs that start with a string become a JSON object, and other braces become
    // an array. That is how the "not a list" case passes a lone object where the others pass
    // arrays.
    json targets;
    std::optional<std::string> path;  // of the address found
  };
  const std::vector<Case> cases = {
      {"two workbench pages: the first",
       {page("about:blank", "/a"), page(kWorkbench, "/b"), page(kWorkbench, "/c")},
       "/b"},
      {"the marker inside a longer address",
       {page("vscode-file://x?u=http://localhost:7380/?folder=/w&y", "/d")},
       "/d"},
      {"a worker with the address does not count", {worker, page(kWorkbench, "/e")}, "/e"},
      {"the first match has no socket, a later one has", {without_socket, page(kWorkbench, "/f")}, std::nullopt},
      {"the workbench only inside a frame of the shell page",
       {page("http://tessaren-app.localhost/", "/g")},
       std::nullopt},
      {"another editor port", {page("http://localhost:7381/?folder=/w", "/h")}, std::nullopt},
      {"not a list", {{"type", "page"}, {"url", kWorkbench}}, std::nullopt},
      {"entries that are not objects", {"page", 3, nullptr}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DevtoolsEndpoint endpoint({{"targets", c.targets}});
    const auto found = run_on_tasks(ai_threads_workbench_socket_strict());
    if (c.path) {
      EXPECT_EQ(found, endpoint.ws(*c.path));
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
    // The search reads the list of targets only; no request may reach a page just because it was
    // looked at.
    EXPECT_TRUE(endpoint.commands().empty());
  }
}

TEST_F(PaletteSessionTest, WithoutAnEndpointNothingIsFoundAndThePaletteIsUnavailable) {
  base::PortConfig ports = base::get_runtime_ports();
  // The debugging port is moved to one where nothing listens, so the list of targets can't be
  // fetched at all.
  ports.cdp = test::free_port();
  base::set_runtime_ports(ports);
  EXPECT_EQ(run_on_tasks(ai_threads_workbench_socket_strict()), std::nullopt);
  // Both entry points must give this same answer, and the one with a pick adds neither the command
  // nor the pick to it.
  const json expected = {{"ok", false},
                         {"error",
                          "command palette unavailable: the workbench is not a CDP target on this build (dev); "
                          "keybinding routes still work"}};
  EXPECT_EQ(run_on_tasks(ai_threads_palette_exec(base::system_clock(), GateContext{}, "View: Keep Editor")), expected);
  EXPECT_EQ(run_on_tasks(ai_threads_palette_exec_pick(base::system_clock(), GateContext{}, "Chat Agent Sessions: Open Agent Session", "abc")),
            expected);
  // A run that ends before it has found a page must still give the gate's permit back, or the next
  // user of the gate would be kept out.
  EXPECT_TRUE(webview::cdp_gate_permit_free());
}

// --- dialling -------------------------------------------------------------------------------

TEST_F(PaletteSessionTest, OnlyTheLocalEndpointIsDialled) {
  // Both endpoints answer every method, so an address that was wrongly dialled would show up as a
  // successful answer and not as a timeout.
  test::DevtoolsEndpoint endpoint({{"on", {{"*", {answer()}}}}});
  test::DevtoolsEndpoint other({{"on", {{"*", {answer()}}}}});  // the last one started is the endpoint
  const DevtoolsSessionTiming timing{.connect = 5s, .frame = 2s};
  const std::string port = std::to_string(other.port());
  // Each address breaks one condition: the port of the endpoint started earlier, a foreign host on
  // the right port, a plain http scheme, a wss scheme, and text that is no address.
  for (const std::string& address : {"ws://127.0.0.1:" + std::to_string(endpoint.port()) + "/devtools/page/1",
                                    "ws://evil.example:" + port + "/devtools/page/1", "http://127.0.0.1:" + port + "/",
                                    "wss://127.0.0.1:" + port + "/devtools/page/1", std::string("not an address")}) {
    SCOPED_TRACE(address);
    const auto dialled = run_on_tasks(dial_and_ask(address, "Page.enable", timing));
    ASSERT_FALSE(dialled);
    // The refusal must come from the address check itself. A failed connection would also give an
    // error, but not this text.
    EXPECT_NE(dialled.error().find("not the local DevTools endpoint"), std::string::npos);
  }
  EXPECT_TRUE(endpoint.commands().empty());

  // A loopback name on the endpoint's port is dialled at 127.0.0.1 with its path.
  const auto dialled = run_on_tasks(dial_and_ask("ws://localhost:" + port + "/devtools/page/9", "Page.enable", timing));
  ASSERT_TRUE(dialled) << dialled.error();
  EXPECT_EQ(*dialled, json({{"id", 2}, {"result", json::object()}}));
  // The list holds exactly one request, which also shows that the refused addresses with this
  // endpoint's port sent nothing to it before.
  EXPECT_EQ(other.commands(), std::vector<json>({{{"id", 2}, {"method", "Page.enable"}, {"params", {{"x", "y"}}}}}));

  // A handshake the endpoint turns away gives the transport's own text.
  const auto refused = run_on_tasks(dial_and_ask(other.ws("/refused/1"), "Page.enable", timing));
  ASSERT_FALSE(refused);
  // Only the presence of a text is checked, since its wording belongs to the transport.
  EXPECT_FALSE(refused.error().empty());
}

// --- one request, one answer ------------------------------------------------------------------

TEST_F(PaletteSessionTest, AnAnswerIsTheFirstJsonFrameWithTheRequestsIntegerId) {
  // Events carry a method and no id, and they arrive on the same connection as the answers.
  const json event = {{"send", {{"method", "Runtime.consoleAPICalled"}, {"params", json::object()}}}};
  // The parentheses matter: with braces the vector would hold two elements, the count and the
  // event, instead of count copies.
  auto events = [&](int count) { return std::vector<json>(count, event); };
  // The real answer is put after the given steps, so a case with answered set to false shows that
  // the wait had ended before the answer was reached.
  auto then_answer = [&](std::vector<json> steps) {
    steps.push_back(answer({{"n", 1}}));
    return steps;
  };
  // JSON 2.0 compares equal to 2 by value, so this frame is told apart only by checking that the
  // id is an integer.
  const json float_id = {{"send", {{"id", 2.0}, {"result", json::object()}}}};
  const json text_id = {{"send", {{"id", "2"}, {"result", json::object()}}}};
  const json other_id = {{"send", {{"id", 3}, {"result", json::object()}}}};
  struct Case {
    const char* method;
    std::vector<json> steps;
    bool answered;
  };
  // The limit is twelve frames. After eleven events the answer is the twelfth frame and is taken;
  // after twelve events it would be the thirteenth and is no longer read. Frames with a wrong id
  // and text that isn't JSON are skipped, while a ping or a binary frame ends the wait even though
  // the answer follows.
  const std::vector<Case> cases = {
      {"Plain.answer", then_answer({}), true},
      {"After.eleven", then_answer(events(11)), true},
      {"After.twelve", then_answer(events(12)), false},
      {"Float.id", {float_id}, false},
      {"Text.id", {text_id}, false},
      {"Other.ids", then_answer({other_id, float_id, text_id}), true},
      {"Not.json", then_answer({{{"send_text", "{not json"}}}), true},
      {"Ping.first", then_answer({{{"ping", true}}}), false},
      {"Binary.first", then_answer({{{"binary", true}}}), false},
      {"Silent", {}, false},
      {"Closed", {{{"close", true}}}, false},
  };
  json on = json::object();
  // The method name picks the script for a case, so the names must differ or one case would
  // overwrite another's steps.
  for (const auto& c : cases) on[c.method] = c.steps;
  test::DevtoolsEndpoint endpoint({{"on", on}});
  // The frame wait is short because the silent case has to sit it out in full, yet long enough for
  // a scripted frame to arrive.
  const DevtoolsSessionTiming timing{.connect = 5s, .frame = 300ms};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Each case dials anew, so frames left unread by one case, such as the answer behind twelve
    // events, can't be taken for the next case's answer.
    const auto got = run_on_tasks(dial_and_ask(endpoint.ws(), c.method, timing));
    // Silence and a closed connection are not errors after a successful dial; both come back as an
    // empty answer.
    ASSERT_TRUE(got) << got.error();
    if (c.answered) {
      EXPECT_EQ(*got, json({{"id", 2}, {"result", {{"n", 1}}}}));
    } else {
      EXPECT_EQ(*got, std::nullopt);
    }
  }
  // Every request: exactly its id, method and params.
  const auto commands = endpoint.commands();
  // One request per case also means that an unanswered request isn't sent again.
  ASSERT_EQ(commands.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(commands[i], json({{"id", 2}, {"method", cases[i].method}, {"params", {{"x", "y"}}}}));
  }
}

// --- palette runs ---------------------------------------------------------------------------

// A scripted workbench: the probe values by request id; unlisted probes go unanswered; input,
// typing and focus emulation are acknowledged.
struct ScriptedPage {
  std::map<std::int64_t, json> values;
  // Both ends are included, a later call overwrites an earlier one for the same id, and the
  // returned reference lets calls be chained.
  ScriptedPage& set(std::int64_t from, std::int64_t to, const json& value) {
    for (auto id = from; id <= to; ++id) values[id] = value;
    return *this;
  }
  ScriptedPage& set(std::int64_t id, const json& value) { return set(id, id, value); }
  json script(const std::string& socket_path = "/devtools/page/1") const {
    json on_id = json::object();
    // JSON keys are text, so the ids are turned into strings. An answer listed by id wins over the
    // entry for its method, which is how listed probes get a value although Runtime.evaluate
    // itself has none.
    for (const auto& [id, value] : values) on_id[std::to_string(id)] = {value_answer(value)};
    // The empty list for Runtime.evaluate leaves an unlisted probe without an answer, so a look
    // that a test forgot to script reads as silence and not as some default value.
    return {{"targets", {page(kWorkbench, socket_path)}},
            {"on",
             {{"Runtime.evaluate", json::array()},
              {"Input.dispatchKeyEvent", {answer()}},
              {"Input.insertText", {answer()}},
              {"Emulation.setFocusEmulationEnabled", {answer()}}}},
            {"on_id", on_id}};
  }
};

// The pauses between looks shrink to 1 ms. The frame wait stays larger because it bounds
// unanswered probes: in the case where rows 62 to 69 are silent, eight waits of 150 ms add about
// 1.2 s.
const PaletteTiming kFast{.palette = 1ms, .command_row = 1ms, .list = 1ms, .pick_row = 1ms,
                          .session = {.connect = 5s, .frame = 150ms}};

// Both virtual key codes carry the same number. The modifiers are the protocol's bits, Ctrl 2 and
// Shift 8, so Ctrl+Shift is 10 and a plain key is 0.
json key(std::int64_t id, const char* type, const char* name, const char* code, int key_code, int modifiers) {
  return {{"id", id},
          {"method", "Input.dispatchKeyEvent"},
          {"params",
           {{"type", type},
            {"key", name},
            {"code", code},
            {"windowsVirtualKeyCode", key_code},
            {"nativeVirtualKeyCode", key_code},
            {"modifiers", modifiers}}}};
}

// A missing id gives JSON null, which equals none of the expected requests, so the comparison
// fails and shows what was absent.
json by_id(const std::vector<json>& commands, std::int64_t id) {
  for (const auto& command : commands) {
    if (command.value("id", std::int64_t{-1}) == id) return command;
  }
  return nullptr;
}

TEST_F(PaletteSessionTest, ACommandRunsByItsTitleAndAPickChoosesARow) {
  // The palette shows at the second look; the top row is first another command, then unanswered,
  // then the wanted one with its category and keybinding around it.
  ScriptedPage page_state;
  // Looks at the palette start at id 10 and looks at the top row at id 50. Id 51 is left out on
  // purpose: an unanswered look must not end the run, and 52 is then accepted.
  page_state.set(10, "no").set(11, "yes").set(50, "Go to File...").set(52, "View: Keep Editor  Ctrl+K Enter");
  {
    test::DevtoolsEndpoint endpoint(std::in_place, page_state.script());
    const auto result = run_on_tasks(ai_threads_palette_exec(base::system_clock(), GateContext{}, "View: Keep Editor", kFast));
    // The row is reported as it was read, with its capitals and keybinding, although the match
    // itself ignores case.
    EXPECT_EQ(result, json({{"ok", true},
                            {"command", "View: Keep Editor"},
                            {"matched_row", "View: Keep Editor  Ctrl+K Enter"}}));
    const auto commands = endpoint.commands();
    // Each stage numbers its requests from its own base: 1 to 3 for focus and the chord, 10 for
    // the palette, 40 for typing, 50 for rows, 80 and 81 for Enter. A gap shows that a stage
    // stopped early.
    EXPECT_EQ(ids_of(commands), ids({{1, 3}, {10, 11}, {40, 40}, {50, 52}, {80, 81}}));
    EXPECT_EQ(commands[0],
              json({{"id", 1}, {"method", "Emulation.setFocusEmulationEnabled"}, {"params", {{"enabled", true}}}}));
    EXPECT_EQ(commands[1], key(2, "rawKeyDown", "P", "KeyP", 80, 10));
    EXPECT_EQ(commands[2], key(3, "keyUp", "P", "KeyP", 80, 10));
    EXPECT_EQ(by_id(commands, 40),
              json({{"id", 40}, {"method", "Input.insertText"}, {"params", {{"text", "View: Keep Editor"}}}}));
    EXPECT_EQ(by_id(commands, 80), key(80, "rawKeyDown", "Enter", "Enter", 13, 0));
    EXPECT_EQ(by_id(commands, 81), key(81, "keyUp", "Enter", "Enter", 13, 0));
    const json probe = by_id(commands, 50);
    EXPECT_EQ(probe["method"], "Runtime.evaluate");
    // Without returnByValue an evaluation may answer with a reference to an object in place of the
    // value the driver reads.
    EXPECT_EQ(probe["params"]["returnByValue"], true);
    EXPECT_NE(probe["params"]["expression"].get<std::string>().find(".monaco-list-row"), std::string::npos);
  }
  // Checked after the inner block, when the run is over and its endpoint is gone: a successful run
  // must give the permit back too.
  EXPECT_TRUE(webview::cdp_gate_permit_free());

  // With a pick: the list is ready at its second look; the pick row matches whatever its case.
  ScriptedPage picking;
  picking.set(10, "yes").set(50, "Chat Agent Sessions: Open Agent Session").set(200, "wait").set(201, "ready");
  // The empty row at 250 doesn't match and causes another look. The row at 251 has a capital É
  // where the pick has a small one, so lowering only ASCII letters would miss it.
  picking.set(250, "").set(251, "ÉCRAN Session — 2 days ago");
  test::DevtoolsEndpoint endpoint(std::in_place, picking.script());
  const auto result = run_on_tasks(ai_threads_palette_exec_pick(base::system_clock(), GateContext{}, "Chat Agent Sessions: Open Agent Session",
                                                       "écran session", kFast));
  EXPECT_EQ(result, json({{"ok", true},
                          {"command", "Chat Agent Sessions: Open Agent Session"},
                          {"matched_row", "Chat Agent Sessions: Open Agent Session"},
                          {"picked_row", "ÉCRAN Session — 2 days ago"}}));
  const auto commands = endpoint.commands();
  // The pick repeats the command's stages 200 higher: 240 types, 250 reads rows, 280 and 281 press
  // Enter. Between them, 200 onwards waits for the list.
  EXPECT_EQ(ids_of(commands), ids({{1, 3}, {10, 10}, {40, 40}, {50, 50}, {80, 81}, {200, 201}, {240, 240}, {250, 251},
                                   {280, 281}}));
  EXPECT_EQ(by_id(commands, 240),
            json({{"id", 240}, {"method", "Input.insertText"}, {"params", {{"text", "écran session"}}}}));
  EXPECT_EQ(by_id(commands, 280), key(280, "rawKeyDown", "Enter", "Enter", 13, 0));
}

TEST_F(PaletteSessionTest, EveryFailedRunSaysWhyAndDismissesOnlyWhatItOpened) {
  const std::string kCommand = "Chat Agent Sessions: Open Agent Session";
  // The lambda returns a copy, made before the temporary page that set refers to is gone.
  const auto shown = [] { return ScriptedPage().set(10, "yes"); };
  const auto command_row = [&] { return shown().set(50, kCommand); };
  const auto with_list = [&] { return command_row().set(200, "ready"); };
  // These are the requests of a command accepted at its first look, ending with the Enter that
  // runs it. Cases that go on to a pick are appended to it.
  const auto before_list = ids({{1, 3}, {10, 10}, {40, 40}, {50, 50}, {80, 81}});
  const auto at_pick = ids({{1, 3}, {10, 10}, {40, 40}, {50, 50}, {80, 81}, {200, 200}, {240, 240}});
  const auto join = [](std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    ScriptedPage page;
    std::string command;
    // No value ends the run after the command. An empty text is still a pick: it waits for the
    // list and takes its first row.
    std::optional<std::string> pick;
    json result;
    std::vector<std::int64_t> sent;
  };
  // The numbers give the limits: 20 looks for the palette (10 to 29), 20 for the command row (50
  // to 69), 30 for the list (200 to 229) and 25 for the pick row (250 to 274). Escape then takes
  // 70 and 71, 290 and 291, or 292 and 293, depending on the stage that failed. When the palette
  // never showed there is nothing to dismiss, so no Escape is sent.
  const std::vector<Case> cases = {
      {"the palette never shows: nothing is pressed after the chord",
       ScriptedPage().set(10, 29, "no"), "View: Keep Editor", std::nullopt,
       {{"ok", false}, {"error", "command palette never appeared after trusted Ctrl+Shift+P"}},
       ids({{1, 3}, {10, 29}})},
      {"the palette shows at the last look",
       ScriptedPage().set(10, 28, "no").set(29, "yes").set(50, "View: Keep Editor"), "View: Keep Editor", std::nullopt,
       {{"ok", true}, {"command", "View: Keep Editor"}, {"matched_row", "View: Keep Editor"}},
       ids({{1, 3}, {10, 29}, {40, 40}, {50, 50}, {80, 81}})},
      {"the top row never matches: Escape, and the last row read is reported",
       shown().set(50, 60, "Go to File").set(61, "Go to Line"), "View: Keep Editor", std::nullopt,
       {{"ok", false}, {"error", "palette top row never matched 'View: Keep Editor'"}, {"top_row", "Go to Line"}},
       ids({{1, 3}, {10, 10}, {40, 40}, {50, 71}})},
      {"a title without a colon is wanted whole",
       shown().set(50, "  keep EDITOR open"), "Keep Editor", std::nullopt,
       {{"ok", true}, {"command", "Keep Editor"}, {"matched_row", "  keep EDITOR open"}}, before_list},
      {"a title ending in a colon wants nothing and takes the first row read",
       shown().set(50, "View: Keep Editor"), "View:", std::nullopt,
       {{"ok", true}, {"command", "View:"}, {"matched_row", "View: Keep Editor"}}, before_list},
      {"a blank title takes the first row read, even an empty one",
       shown().set(50, ""), "  ", std::nullopt, {{"ok", true}, {"command", "  "}, {"matched_row", ""}}, before_list},
      {"a row that is not text reads as empty",
       shown().set(50, 69, 42), "View: Keep Editor", std::nullopt,
       {{"ok", false}, {"error", "palette top row never matched 'View: Keep Editor'"}, {"top_row", ""}},
       ids({{1, 3}, {10, 10}, {40, 40}, {50, 71}})},
      {"no list opens: the row count decides, then Escape",
       command_row().set(200, 229, "wait").set(235, 0), kCommand, "abc",
       {{"ok", false}, {"command", kCommand}, {"error", "'" + kCommand + "' did not open a list to pick from"}},
       join(before_list, ids({{200, 229}, {235, 235}, {290, 291}}))},
      {"rows still listed count as a list",
       command_row().set(200, 229, "gone").set(235, 3).set(250, "abc row"), kCommand, "ABC",
       {{"ok", true}, {"command", kCommand}, {"matched_row", kCommand}, {"picked_row", "abc row"}},
       join(before_list, ids({{200, 229}, {235, 235}, {240, 240}, {250, 250}, {280, 281}}))},
      {"no row holds the pick: Escape with the last row read",
       with_list().set(250, 274, "Other session"), kCommand, "abc",
       {{"ok", false},
        {"command", kCommand},
        {"error", "no row matching 'abc' in the " + kCommand + " list"},
        {"top_row", "Other session"}},
       join(at_pick, ids({{250, 274}, {292, 293}}))},
      {"an empty pick takes the first row read",
       with_list().set(250, 274, "Any session"), kCommand, "",
       {{"ok", true}, {"command", kCommand}, {"matched_row", kCommand}, {"picked_row", "Any session"}},
       join(at_pick, ids({{250, 250}, {280, 281}}))},
      {"a pick is neither trimmed nor split",
       with_list().set(250, 274, "abc session"), kCommand, " abc",
       {{"ok", false},
        {"command", kCommand},
        {"error", "no row matching ' abc' in the " + kCommand + " list"},
        {"top_row", "abc session"}},
       join(at_pick, ids({{250, 274}, {292, 293}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DevtoolsEndpoint endpoint(std::in_place, c.page.script());
    // The function with a pick runs all the cases; without one its result has no picked_row, just
    // like that of the plain function.
    EXPECT_EQ(run_on_tasks(ai_threads_palette_exec_pick(base::system_clock(), GateContext{}, c.command, c.pick, kFast)), c.result);
    const auto commands = endpoint.commands();
    EXPECT_EQ(ids_of(commands), c.sent);
    const std::int64_t last = c.sent.back();
    // These three ids are the releases of Escape, one for each stage that can dismiss something.
    // Runs ending in 81 or 281 ended with Enter instead.
    if (last == 71 || last == 291 || last == 293) {
      EXPECT_EQ(by_id(commands, last), key(last, "keyUp", "Escape", "Escape", 27, 0));
    }
  }
}

TEST_F(PaletteSessionTest, ARefusedConnectionIsReportedWithTheTransportsText) {
  // The target is found in the list, and only its socket path is turned away, so the run fails at
  // the connection and not as an unavailable palette.
  test::DevtoolsEndpoint endpoint(std::in_place, ScriptedPage().set(10, "yes").script("/refused/page"));
  const auto result = run_on_tasks(ai_threads_palette_exec(base::system_clock(), GateContext{}, "View: Keep Editor", kFast));
  EXPECT_EQ(result["ok"], false);
  const std::string error = result.value("error", "");
  EXPECT_TRUE(error.starts_with("CDP connect failed: ")) << error;
  // Something must follow the prefix, so that the transport's reason is not lost.
  EXPECT_GT(error.size(), std::string("CDP connect failed: ").size());
  EXPECT_TRUE(endpoint.commands().empty());
}

TEST(PaletteRows, WantedTextsAndMatching) {
  struct Label {
    const char* command;
    const char* wanted;
  };
  // The wanted label is what follows the last colon, trimmed and lowered: "A: B: Ärger" with a
  // no-break space gives "ärger". The ideographic space is trimmed as well, so a title of such
  // blanks wants nothing.
  for (const auto& c : std::vector<Label>{{"View: Keep Editor", "keep editor"},
                                          {"Keep Editor", "keep editor"},
                                          {"A: B: Ärger\u00a0", "ärger"},
                                          {"Chat:", ""},
                                          {" \u3000 ", ""}}) {
    EXPECT_EQ(palette_wanted_label(c.command), c.wanted) << c.command;
  }
  // A pick is only lowered. Its colon and outer blanks stay, since they may be part of the row
  // that is looked for.
  EXPECT_EQ(palette_wanted_pick(" Ärger: X "), " ärger: x ");
  EXPECT_TRUE(palette_row_matches("View: KEEP Editor (Ctrl+K Enter)", "keep editor"));
  EXPECT_TRUE(palette_row_matches("ÄRGER", "ärger"));
  // The row must contain the wanted text, not the other way round, so a row that is only the start
  // of it doesn't match.
  EXPECT_FALSE(palette_row_matches("Keep", "keep editor"));
  // An empty wanted text is contained in every row, which is what makes blank titles and empty
  // picks take the first row read.
  EXPECT_TRUE(palette_row_matches("anything", ""));
  EXPECT_TRUE(palette_row_matches("", ""));
}

}  // namespace
}  // namespace td::ai
