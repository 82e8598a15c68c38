#include "core/workspace/exec/vscode_commands.h"

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "core/workspace/exec/extension_ports.h"
#include "workspace/extension_standin.h"

namespace td::workspace::testing {
namespace {

using json = nlohmann::json;

class Commands : public ExtensionClientTest {};

// At this level every HTTP answer is a success, a 404 included. Judging the status is left to the
// caller, and only a missing answer is an error.
TEST_F(Commands, EditorHttpGivesAnyStatusAndBody) {
  auto& host = start_on(0);
  host.behave("/tabs", {{"status", 404}, {"body", "{\"error\":\"no tabs\"}"}});
  auto answer = editor_http("/tabs", json{{"a", 1}}, 2s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "{\"error\":\"no tabs\"}");
  EXPECT_EQ(host.requests_to("/tabs").at(0)["body"], json({{"a", 1}}));
}

TEST_F(Commands, EditorHttpErrors) {
  // Nothing listens: the transport text at once.
  auto refused = editor_http("/exec", json::object(), 2s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("velk-vscode /exec transport: ")) << refused.error();

  auto& host = start_on(0);
  clear_velk_vscode_port_cache();
  host.behave("/exec", {{"hang", true}});
  auto late = editor_http("/exec", json::object(), 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "velk-vscode did not answer /exec within 300ms");
}

// The command comes first although "args" sorts before it, so the outer order is fixed by the
// function. Inside the arguments the keys are sorted by the json type: z and a come out as a and
// z. Missing arguments and a false nowait are left out altogether.
TEST_F(Commands, CommandDocumentKeepsMemberOrder) {
  EXPECT_EQ(vscode_command_document("a.b", std::nullopt, false), "{\"command\":\"a.b\"}");
  EXPECT_EQ(vscode_command_document("a.b", json{{"z", 1}, {"a", "x"}}, true),
            "{\"command\":\"a.b\",\"args\":{\"a\":\"x\",\"z\":1},\"nowait\":true}");
}

TEST_F(Commands, DirectCommandAnswersItsBody) {
  auto& host = start_on(0);
  auto r = vscode_command_opts("workbench.action.focusActiveEditorGroup", json::array({1, "two"}), true);
  ASSERT_TRUE(r) << r.error();
  auto body = json::parse(*r);
  EXPECT_EQ(body["ok"], true);
  auto sent = host.requests_to("/command").at(0)["body"];
  EXPECT_EQ(sent, json({{"command", "workbench.action.focusActiveEditorGroup"}, {"args", {1, "two"}}, {"nowait", true}}));
}

TEST_F(Commands, AListenerOutsideTheMachineGetsTheCommandNeitherDirectlyNorThroughTheWorkspace) {
  auto& squatter = start_on(0, {.place = StandInPlace::host_other_user});
  auto r = vscode_command("workbench.action.files.save");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("velk-vscode on :{} is not inside the workspace machine; "
                                   "'workbench.action.files.save' was not sent",
                                   squatter.port()));
  EXPECT_TRUE(squatter.requests().empty());
  EXPECT_TRUE(env_.helper_calls().empty());
}

TEST_F(Commands, ErrorInASuccessfulAnswerIsARefusalWithoutFallback) {
  auto& host = start_on(0);
  // The body is 10 + 400 + 2 = 412 characters long, so the error text has to cut it to its first
  // 300.
  std::string body = "{\"error\":\"" + std::string(400, 'x') + "\"}";
  host.behave("/command", {{"status", 200}, {"body", body}});
  auto r = vscode_command("velk.thing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "velk-vscode refused velk.thing: " + body.substr(0, 300));
  // The extension has understood the command and refused it, so sending it again through the
  // workspace would only ask the same question twice.
  EXPECT_TRUE(host.requests_to("/exec").empty());
}

// The status 500 is met twice, once directly and once by the curl of the second try. The error
// returned is made from the answer to the second.
TEST_F(Commands, ErrorStatusFallsBackThroughTheWorkspace) {
  auto& host = start_on(0);
  host.behave("/command", {{"status", 500}, {"body", "{\"ok\":false,\"error\":\"boom\"}"}});
  auto r = vscode_command("velk.thing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "velk-vscode rejected 'velk.thing' (HTTP 500): {\"ok\":false,\"error\":\"boom\"}");
  auto log = env_.log();
  EXPECT_EQ(count_of(log, fmt::format("[vscode-command] direct POST to :{} answered 500 Internal Server Error; "
                                      "falling back to the distro exec",
                                      host.port())),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "[ai-threads] vscode_command 'velk.thing' FAILED (HTTP 500): {\"ok\":false"), 1u) << log;
  // The fallback ran curl inside the workspace (here: the stand-in's shell), which reached /command.
  EXPECT_EQ(host.requests_to("/exec").size(), 1u);
  // One request is the direct post, the other comes from the curl that the single /exec request
  // ran.
  EXPECT_EQ(host.requests_to("/command").size(), 2u);
}

// Runs the line in a real shell. The text holds both kinds of quotes, a variable and backticks,
// each of which bash would change if the document were not quoted as a whole.
TEST_F(Commands, FallbackCommandLineDeliversQuotesUnchanged) {
  auto& host = start_on(0);
  auto doc = vscode_command_document("velk.say", json{{"text", "it's \"quoted\" $HOME `x`"}}, false);
  auto line = vscode_command_curl_line(host.port(), doc);
  auto r = base::run({.argv = {"bash", "-lc", line}}, 30s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
  // The line prints the body, then a newline and the status, so the status can be split off from
  // the end whatever the body holds.
  EXPECT_TRUE(r->out.ends_with("\n200")) << r->out;
  EXPECT_EQ(host.requests_to("/command").at(0)["body"], json::parse(doc));
}

// After a time-out it is unknown whether the command was carried out, so a second try could run it
// twice. The single request on /command and the empty /exec pin this.
TEST_F(Commands, DirectTimeOutIsNotResent) {
  auto& host = start_on(0);
  host.behave("/command", {{"hang", true}});
  settings_.command_direct_limit = 300ms;
  apply();
  auto r = vscode_command("velk.slow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "velk-vscode did not answer within 300ms (command velk.slow)");
  EXPECT_TRUE(host.requests_to("/exec").empty());
  EXPECT_EQ(host.requests_to("/command").size(), 1u);
}

TEST_F(Commands, ExtensionDownEverywhereFailsWithHttp000) {
  // Nothing answers directly; the run through the workspace goes to the root helper (fake), whose
  // curl finds nothing either.
  env_.respond("printf '\\n000'\n");
  // The fake output is an empty body followed by 000, the status curl prints when it got no
  // answer. The empty body is reported as "no body".
  auto r = vscode_command("velk.thing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "velk-vscode rejected 'velk.thing' (HTTP 000): no body");
  auto calls = env_.helper_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("-d Velk-Workspace -u velk --exec bash -lc curl -s -m 6 -X POST")) << calls[0];
  EXPECT_EQ(count_of(env_.log(), "[vscode-command] direct POST to :"), 1u);
}

// Both verdicts are cached, each for its own time. The refusal is shortened to 400 ms here, so
// that a wait of 500 ms is enough to see it run out.
TEST_F(Commands, ExecAvailabilityIsCheckedAndCached) {
  auto& host = start();  // not yet among the candidates
  settings_.exec_not_capable_ttl = 400ms;
  apply();
  EXPECT_FALSE(editor_exec_available());
  settings_.candidates = {host.port()};
  apply();
  EXPECT_FALSE(editor_exec_available());  // the not-capable verdict is kept
  // The port is now a candidate, but the kept verdict answers without asking it.
  EXPECT_TRUE(host.requests().empty());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(editor_exec_available());
  host.stop();
  EXPECT_TRUE(editor_exec_available());  // kept for 120 s

  // Without these resets the verdict kept from the stopped host would still answer yes, and the
  // host without exec would not be asked.
  reset_exec_gates();
  clear_velk_vscode_port_cache();
  settings_.candidates = {start({.no_exec = true}).port()};
  apply();
  EXPECT_FALSE(editor_exec_available());
}

// Only a text holding an absolute path is accepted. A missing file, a relative or empty path, a
// value of another type and text that is not JSON all give no folder, without an error.
TEST_F(Commands, LastFolderMustBeAbsolute) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> folder;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"{\"folder\":\"/home/velk/project\"}", "/home/velk/project"},
           {"{\"folder\":\"project\"}", std::nullopt},
           {"{\"folder\":\"\"}", std::nullopt},
           {"{\"folder\":3}", std::nullopt},
           {"not json", std::nullopt},
       }) {
    fs::create_directories(env_.appdata());
    auto path = env_.appdata() / "editor-last-folder.json";
    // Removes the file of the case before, so that the case without a text really finds none.
    fs::remove(path);
    if (c.text) write_file(path, *c.text);
    EXPECT_EQ(editor_last_folder(), c.folder) << c.text.value_or("(none)");
    EXPECT_EQ(editor_open_folder(), c.folder);
  }
}

}  // namespace
}  // namespace td::workspace::testing
