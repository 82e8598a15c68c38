// Codex's own conversation name through the program this system sends into the workspace, run here
// by the host's python3 in a fixture home: tab resources resolved to conversation ids (saved
// conversations and panel-binding files), and renames through a fake Codex launcher.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/sessions/codex_native_thread.h"
#include "base/child_process.h"
#include "base/text.h"
#include "base/tasks.h"
#include "fixture_home.h"
#include "support/run_on_tasks.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks conversation-name requests end to end: each case writes a fixture home's files, sends a
// JSON request through codex_native_thread and compares the whole JSON answer or its telling
// fields. Binding files and a shell-script launcher set up the workspace side. The cases go from
// resolving a tab to an id, through renames and launcher failures, to answers given when the
// workspace command itself fails, stalls or prints no JSON.
constexpr const char* kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

using td::test::run_on_tasks;

// The text goes in as its own argument and is never spliced into the Python source, so quotes or
// spaces in a route cannot change the program. A failed run gives an empty string, which would
// then end up in a binding path.
std::string sha256_hex(const std::string& text) {
  auto r = base::run({.argv = {"python3", "-c", "import hashlib,sys;print(hashlib.sha256(sys.argv[1].encode()).hexdigest())", text}});
  return r ? std::string(base::trim_white_space(r->out)) : std::string();
}

// Resolves symbolic links, so a home reached through a linked temporary directory still hashes to
// one fixed path.
std::string real_path(const std::filesystem::path& path) {
  auto r = base::run({.argv = {"python3", "-c", "import os,sys;print(os.path.realpath(sys.argv[1]))", path.string()}});
  return r ? std::string(base::trim_white_space(r->out)) : std::string();
}

// GoogleTest builds a new fixture for each case, so bindings and launchers written by one case are
// not seen by the next.
class CodexNativeThreadTest : public ::testing::Test {
 protected:
  // Through the fixture home's workspace unless the case hands its own.
  json ask(const json& request, std::chrono::milliseconds limit = kCodexNativeThreadLimit,
           std::optional<SessionScriptRunner> scripts = std::nullopt) {
    // Blocks until the coroutine finishes, so files the launcher wrote can be read as soon as this
    // returns.
    return answer_of(run_on_tasks(codex_native_thread(scripts ? *scripts : home_.runner(), request, limit)));
  }

  // The binding file the Codex integration writes for a panel opened with this route.
  void bind(const std::string& route, const json& binding) {
    // The directory is named by the hash of the resolved Codex home and the file by the hash of
    // the route. Both must match what the lookup computes, or a valid binding is not found.
    const std::string codex_home = real_path(home_.home() / ".codex");
    home_.put(".local/state/velk/codex-integration/panel-bindings/" + sha256_hex(codex_home) + "/" + sha256_hex(route) +
                  ".json",
              binding.dump());
  }
  // The launcher records its arguments, one a line, then runs `body`.
  void launcher(const std::string& body) {
    const auto path = home_.home() / ".local/bin/velk-codex";
    // The redirect truncates launcher-args, so the file holds only the latest run's arguments. The
    // exit status is the one `body` ends with.
    home_.put(".local/bin/velk-codex", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/launcher-args\"\n" + body);
    // Without the execute bit the script could not be started as a command.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  testing::FixtureHome home_;
};

TEST_F(CodexNativeThreadTest, ResourcesResolveOnlyToVerifiedConversationIds) {
  const std::string panel = "/extension/panel/new?velk=1718000000000";
  bind(panel, {{"route", panel}, {"threadId", kId}});
  // The file name matches the requested route but the route stored inside differs, so finding the
  // file is not enough.
  bind("/extension/panel/new?velk=other", {{"route", "/extension/panel/new?velk=else"}, {"threadId", kId}});
  // The binding for this 129-character nonce is otherwise valid, so the refusal comes from the
  // length alone.
  const std::string long_nonce(129, '7');
  bind("/extension/panel/new?velk=" + long_nonce, {{"route", "/extension/panel/new?velk=" + long_nonce}, {"threadId", kId}});
  bind("/extension/panel/new?velk=a b", {{"route", "/extension/panel/new?velk=a b"}, {"threadId", kId}});
  const json found = {{"ok", true}, {"id", kId}};
  const json refused = {{"ok", false}, {"error", "no verified Codex conversation behind this tab"}};
  const struct {
    const char* name;
    json request;
    json answer;
  } cases[] = {
      {"saved conversation", {{"resource", std::string("openai-codex://route/local/") + kId}, {"resolve_only", true}}, found},
      {"upper-case id",
       {{"resource", "openai-codex://route/local/0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"}, {"resolve_only", true}},
       refused},
      {"panel nonce", {{"resource", "openai-codex://route" + panel}, {"resolve_only", true}}, found},
      {"encoded equals sign",
       {{"resource", "openai-codex://route/extension/panel/new?velk%3D1718000000000"}, {"resolve_only", 1}}, found},
      {"binding of another route", {{"resource", "openai-codex://route/extension/panel/new?velk=other"}, {"resolve_only", true}},
       refused},
      {"nonce too long", {{"resource", "openai-codex://route/extension/panel/new?velk=" + long_nonce}, {"resolve_only", true}},
       refused},
      {"character outside the nonce's", {{"resource", "openai-codex://route/extension/panel/new?velk=a%20b"}, {"resolve_only", true}},
       refused},
      {"no binding file", {{"resource", "openai-codex://route/extension/panel/new?nonce=9"}, {"resolve_only", true}}, refused},
      {"another scheme", {{"resource", std::string("file://route/local/") + kId}, {"resolve_only", true}}, refused},
      {"an id that is not one, beside a good resource",
       {{"id", "nope"}, {"resource", std::string("openai-codex://route/local/") + kId}, {"resolve_only", true}}, refused},
      {"an id", {{"id", kId}, {"resolve_only", true}}, found},
      {"nothing", json::object(), refused},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.request), c.answer);
  }
}

TEST_F(CodexNativeThreadTest, ARenameRunsTheLauncherAndTakesItsLastLine) {
  // The first line is not JSON, so the answer must come from the last one; the id is added to it
  // afterwards.
  launcher("echo 'renaming...'\necho '{\"ok\": true, \"name\": \"Café ☕\"}'\n");
  const json answer = ask({{"id", kId}, {"name", "Café ☕"}});
  EXPECT_EQ(answer, json({{"ok", true}, {"name", "Café ☕"}, {"id", kId}}));
  EXPECT_EQ(td::test::slurp(home_.home() / "launcher-args"),
            std::string("thread\nrename\nCafé ☕\n--id\n") + kId + "\n--native-only\n");
  // A name with quotes and shell words stays one argument.
  ask({{"id", kId}, {"name", "a'; rm -rf ~; echo '$(x)"}});
  // The `$(x)` and quotes arrive unexpanded, which shows that no shell read the name on the way.
  EXPECT_EQ(td::test::slurp(home_.home() / "launcher-args"),
            std::string("thread\nrename\na'; rm -rf ~; echo '$(x)\n--id\n") + kId + "\n--native-only\n");
}

TEST_F(CodexNativeThreadTest, LauncherFailuresAreAnswersWithTheId) {
  // With no JSON on standard output, the error text is taken from standard error.
  launcher("echo 'progress only'\necho 'the thread is locked' >&2\nexit 3\n");
  EXPECT_EQ(ask({{"id", kId}, {"name", "n"}}), json({{"ok", false}, {"error", "the thread is locked"}, {"id", kId}}));
  launcher("exit 1\n");
  EXPECT_EQ(ask({{"id", kId}, {"name", "n"}}), json({{"ok", false}, {"error", "Codex rename failed"}, {"id", kId}}));
  // The launcher still exits 1 here, yet the error is about the name, not the failed rename.
  EXPECT_EQ(ask({{"id", kId}}), json({{"ok", false}, {"id", kId}, {"error", "a rename needs a name"}}));
  std::filesystem::remove(home_.home() / ".local/bin/velk-codex");
  const json missing = ask({{"id", kId}, {"name", "n"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["id"], kId);
  // Only the prefix is compared, because the rest depends on the system's own error text.
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("velk-codex could not run: ")) << missing.dump();
}

TEST_F(CodexNativeThreadTest, TheDesktopSideAnswersForAFailedCommandSilenceAndTimeOut) {
  home_.fail_with("exec refused");
  EXPECT_EQ(ask({{"id", kId}, {"name", "n"}}), json({{"ok", false}, {"error", "exec refused"}}));
  // The 300 ms delay outlasts the 50 ms limit, so the timeout answers first. The message still
  // says 25 s, as its text does not follow the limit passed in.
  home_.fail_with("slow", 300ms);
  EXPECT_EQ(ask({{"id", kId}, {"name", "n"}}, 50ms),
            json({{"ok", false}, {"error", "Codex rename could not be confirmed in 25 s; read the native name before retrying"}}));
  // The command succeeds but no line of its output is JSON, so a fixed error replaces it, without
  // an id.
  const SessionScriptRunner silent{
      .exec = [](const std::string&) -> workspace::ExecResult { return std::string("Traceback\n  not json\n"); }};
  EXPECT_EQ(ask({{"id", kId}, {"name", "n"}}, kCodexNativeThreadLimit, silent),
            json({{"ok", false}, {"error", "velk-codex gave no answer"}}));
}

}  // namespace
}  // namespace td::ai
