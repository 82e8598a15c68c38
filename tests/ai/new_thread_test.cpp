// The new-thread handler's reading of its request, its staging and dispatch with fake open paths,
// the new-tab rule, and the extension folder probe and heal with fake probes and short waits.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/staged_labels.h"
#include "ai/threads/extension_checks.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/new_thread_steps.h"
#include "base/tasks.h"
#include "shell/temp_dir.h"

namespace td::ai {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

template <class T>
T run(boost::asio::awaitable<T> work) {
  auto done = boost::asio::co_spawn(base::task_executor(), std::move(work), boost::asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return done.get();
}
void run(boost::asio::awaitable<void> work) {
  auto done = boost::asio::co_spawn(base::task_executor(), std::move(work), boost::asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  done.get();
}

void clear_staged() {
  std::vector<std::string> keys;
  for (const auto& label : staged_labels()) keys.push_back(label.key);
  staged_labels_remove(keys);
}

TEST(NewThreadAsk, KindDefaultAndStagedValues) {
  struct Case {
    const char* what;
    json body;
    json settings;
    NewThreadAsk want;
  };
  const json defaults = {{"default_ai", "codex"}};
  const Case cases[] = {
      {"type given", {{"type", "kimi"}}, defaults, {"kimi", false, "codex", "", {}, false}},
      {"type absent", json::object(), defaults, {"codex", true, "codex", "", {}, false}},
      {"type empty", {{"type", ""}}, defaults, {"codex", true, "codex", "", {}, false}},
      {"type not a text", {{"type", 3}}, defaults, {"codex", true, "codex", "", {}, false}},
      {"capital kind kept as asked", {{"type", "Claude"}}, defaults, {"Claude", false, "codex", "", {}, false}},
      {"default not a text", json::object(), {{"default_ai", 7}}, {"claude", true, "claude", "", {}, false}},
      {"default missing", json::object(), json::object(), {"claude", true, "claude", "", {}, false}},
      {"default empty stays empty", json::object(), {{"default_ai", ""}}, {"", true, "", "", {}, false}},
      {"body not an object", json::array({1, 2}), defaults, {"codex", true, "codex", "", {}, false}},
      {"name trimmed", {{"type", "codex"}, {"name", "  x y \t"}}, defaults, {"codex", false, "codex", "x y", {}, false}},
      {"blank name is none", {{"type", "codex"}, {"name", "   "}}, defaults, {"codex", false, "codex", "", {}, false}},
      {"name not a text", {{"type", "codex"}, {"name", 5}}, defaults, {"codex", false, "codex", "", {}, false}},
      {"tags keep texts in order", {{"type", "codex"}, {"tags", json::array({"a", 3, "", "b"})}}, defaults,
       {"codex", false, "codex", "", {"a", "", "b"}, false}},
      {"tags not an array", {{"type", "codex"}, {"tags", "a"}}, defaults, {"codex", false, "codex", "", {}, false}},
      {"fast read as given", {{"type", "kimi"}, {"fast", true}}, defaults, {"kimi", false, "codex", "", {}, true}},
      {"fast not a boolean", {{"type", "kimi"}, {"fast", 1}}, defaults, {"kimi", false, "codex", "", {}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_new_thread_ask(c.body, c.settings), c.want);
  }
}

TEST(NewThreadStaged, AnswerMember) {
  EXPECT_EQ(staged_answer(std::nullopt, "x", {"a"}, false), json());
  const json pending = staged_answer("k", "x", {"a", "b"}, false);
  EXPECT_EQ(pending["name"], "x");
  EXPECT_EQ(pending["tags"], json::array({"a", "b"}));
  EXPECT_EQ(pending["note"],
            "The new tab is being identified in the background; the name and tags are written to that tab's "
            "conversation only, and dropped if the tab cannot be identified within 2 minutes.");
  const json bound = staged_answer("k", "", {"t"}, true);
  EXPECT_EQ(bound["name"], json());
  EXPECT_EQ(bound["note"],
            "Bound to the tab this call opened: written to that tab's conversation once it has an id (after its first "
            "prompt), and never to any other tab. Read them back on its /ai-threads row.");
}

TEST(NewThreadStaged, NewTabResources) {
  struct Case {
    Strings after;
    Strings before;
    Strings want;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"a"}, {"b", "c"}},
      {{"a", "new", "", "d"}, {}, {"a", "d"}},  // a blank agent tab is never told apart
      {{"a", "b"}, {"a", "b"}, {}},
      {{"x", "y"}, {"new"}, {"x", "y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(new_tab_resources(c.after, c.before), c.want);
    EXPECT_EQ(new_tab_resources(c.after, std::set<std::string>(c.before.begin(), c.before.end())), c.want);
  }
}

// The handler with fake open paths: which path ran, with what, and what became of the label.
class NewThreadHandlerTest : public ::testing::Test {
 protected:
  struct Seen {
    std::mutex mutex;
    Strings calls;
    std::vector<NewThreadRequest> requests;
    std::vector<std::size_t> staged_at_open;  // staged labels alive when a path ran

    void clear() {
      std::lock_guard lock(mutex);
      calls.clear();
      requests.clear();
      staged_at_open.clear();
    }
  };

  NewThreadHandlerTest() { clear_staged(); }
  ~NewThreadHandlerTest() override { clear_staged(); }

  static void note(Seen& seen, std::string call, const NewThreadRequest* request) {
    std::lock_guard lock(seen.mutex);
    seen.calls.push_back(std::move(call));
    if (request) seen.requests.push_back(*request);
    seen.staged_at_open.push_back(staged_labels().size());
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<json> settings_ = std::make_shared<json>(json{{"default_ai", "codex"}});
  // What the extension-command path yields: none means no tab proved.
  std::shared_ptr<std::optional<json>> command_answer_ = std::make_shared<std::optional<json>>();
  base::ScopedInstall<NewThreadSteps> steps_{
      new_thread_steps(),
      NewThreadSteps{
          .settings = [s = settings_] { return *s; },
          .heal = [seen = seen_](std::string kind) -> boost::asio::awaitable<void> {
            note(*seen, "heal " + kind, nullptr);
            co_return;
          },
          .by_command = [seen = seen_, a = command_answer_](
                            NewThreadRequest request) -> boost::asio::awaitable<std::optional<json>> {
            note(*seen, "command", &request);
            co_return *a;
          },
          .by_fallback = [seen = seen_](NewThreadRequest request) -> boost::asio::awaitable<json> {
            note(*seen, "fallback", &request);
            co_return json{{"ok", true}, {"via", "fallback"}};
          },
          .antigravity = [seen = seen_]() -> boost::asio::awaitable<json> {
            note(*seen, "antigravity", nullptr);
            co_return json{{"ok", true}, {"type", "antigravity"}};
          }}};
};

TEST_F(NewThreadHandlerTest, DispatchesEachKindAfterTheHeal) {
  struct Case {
    json body;
    std::optional<json> command;
    Strings calls;
    std::size_t staged_left;  // labels still staged when the handler answered
  };
  const json proved = {{"ok", true}, {"via", "command"}};
  const Case cases[] = {
      {{{"type", "claude"}, {"name", "n"}}, proved, {"heal claude", "command"}, 1},
      {{{"type", "codex"}, {"name", "n"}}, std::nullopt, {"heal codex", "command", "fallback"}, 1},
      {{{"type", "kimi"}}, proved, {"heal kimi", "command"}, 0},
      {{{"type", "antigravity"}, {"name", "n"}, {"tags", {"t"}}}, proved, {"heal antigravity", "antigravity"}, 0},
      {{{"type", "gpt"}, {"name", "n"}}, proved, {"heal gpt"}, 0},
      {{{"name", "n"}}, std::nullopt, {"heal codex", "command", "fallback"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    clear_staged();
    seen_->clear();
    *command_answer_ = c.command;
    (void)run(ai_threads_new_any(c.body));
    EXPECT_EQ(seen_->calls, c.calls);
    EXPECT_EQ(staged_labels().size(), c.staged_left);
  }
}

TEST_F(NewThreadHandlerTest, StagesBeforeTheOpenAndHandsTheRequestOn) {
  *command_answer_ = std::nullopt;
  (void)run(ai_threads_new_any(json{{"type", "codex"}, {"name", " n "}, {"tags", {"a", 1, "b"}}, {"fast", true}}));
  ASSERT_EQ(seen_->requests.size(), 2u);  // the command, then the fallback with the same request
  for (const NewThreadRequest& request : seen_->requests) {
    EXPECT_EQ(request.kind, "codex");
    EXPECT_FALSE(request.from_default);
    EXPECT_EQ(request.name, "n");
    EXPECT_EQ(request.tags, (Strings{"a", "b"}));
    EXPECT_TRUE(request.fast);  // the open path decides that a staged label outweighs it
    ASSERT_TRUE(request.staged_key.has_value());
  }
  EXPECT_EQ(seen_->staged_at_open, (std::vector<std::size_t>{0, 1, 1}));
  const auto labels = staged_labels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].key, *seen_->requests[0].staged_key);
  EXPECT_EQ(labels[0].ai, "codex");
  EXPECT_EQ(labels[0].name, "n");
  EXPECT_FALSE(labels[0].res.has_value());
  EXPECT_GT(labels[0].created_ms, 0u);

  // Nothing to stage: no key.
  seen_->clear();
  (void)run(ai_threads_new_any(json{{"type", "kimi"}, {"name", "   "}}));
  ASSERT_EQ(seen_->requests.size(), 2u);
  EXPECT_FALSE(seen_->requests[0].staged_key.has_value());
}

TEST_F(NewThreadHandlerTest, UnknownKindAnswers) {
  struct Case {
    json settings;
    json body;
    json want;
  };
  const Case cases[] = {
      {{{"default_ai", "codex"}},
       {{"type", "Claude"}, {"name", "x"}},
       {{"default_ai", "codex"},
        {"error", "unknown type 'Claude' (claude|codex|kimi|antigravity, or omit it to use the user's default)"},
        {"ok", false}}},
      {{{"default_ai", ""}},
       json("not an object"),
       {{"default_ai", ""},
        {"error", "unknown type '' (claude|codex|kimi|antigravity, or omit it to use the user's default)"},
        {"ok", false}}},
  };
  for (const Case& c : cases) {
    *settings_ = c.settings;
    EXPECT_EQ(run(ai_threads_new_any(c.body)), c.want);
    EXPECT_TRUE(staged_labels().empty());
  }
}

TEST_F(NewThreadHandlerTest, AClaudeOpenWithoutAnAnswerNeverFallsBack) {
  *command_answer_ = std::nullopt;
  const json answer = run(ai_threads_new_any(json{{"type", "claude"}, {"name", "x"}}));
  EXPECT_EQ(seen_->calls, (Strings{"heal claude", "command"}));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["type"], "claude");
  EXPECT_TRUE(staged_labels().empty());
}

TEST(ExtensionChecks, IdsAndTheFolderProbeCommand) {
  EXPECT_EQ(ai_extension_id("claude"), "anthropic.claude-code");
  EXPECT_EQ(ai_extension_id("codex"), "openai.chatgpt");
  EXPECT_EQ(ai_extension_id("kimi"), "moonshot-ai.kimi-code");
  for (const char* other : {"antigravity", "Claude", ""}) EXPECT_EQ(ai_extension_id(other), std::nullopt) << other;

  EXPECT_EQ(gate_extension_folder_probe("/home/velk/.local/share/code-server/extensions/openai.chatgpt-1.2"),
            "test -d '/home/velk/.local/share/code-server/extensions/openai.chatgpt-1.2' && echo TD-EXT-PRESENT || "
            "echo TD-EXT-GONE");
  EXPECT_EQ(gate_extension_folder_probe("/with space/x"), "test -d '/with space/x' && echo TD-EXT-PRESENT || echo TD-EXT-GONE");
  for (const char* refused : {"", "relative/x", "/a'b", "/a\nb", "/a\rb", "~/x"}) {
    EXPECT_EQ(gate_extension_folder_probe(refused), std::nullopt) << refused;
  }
}

TEST(ExtensionChecks, ProbeOutputVerdicts) {
  const std::string folder = "/x";
  EXPECT_EQ(folder_verdict("TD-EXT-PRESENT\n", folder), (FolderVerdict{true, folder}));
  EXPECT_EQ(folder_verdict("TD-EXT-GONE\n", folder), (FolderVerdict{false, folder}));
  EXPECT_EQ(folder_verdict("TD-EXT-PRESENT\nTD-EXT-GONE", folder), (FolderVerdict{false, folder}));
  EXPECT_EQ(folder_verdict("", folder), std::nullopt);
  EXPECT_EQ(folder_verdict("bash: test: oops", folder), std::nullopt);
}

// The folder probe and the heal against a fake extension answer and a fake workspace, whose
// folder comes back after a number of probes.
class ExtensionHealTest : public ::testing::Test {
 protected:
  struct World {
    std::mutex mutex;
    std::optional<json> extension = json{{"path", "/ext/openai.chatgpt-1"}};
    int gone_probes = 1;  // probes that find the folder gone before it is back; -1: never back
    std::optional<std::string> exec_failure;
    bool permitted = true;
    Strings gets;
    Strings commands;
    std::vector<json> reloads;
    int sleeps = 0;
  };

  std::size_t logged(const std::string& line) const {
    const std::string all = testing_support::read_text(log_path_);
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
    return n;
  }

  testing_support::TempDir dir_;
  std::filesystem::path log_path_ = dir_.path() / "test.log";
  testing_support::ScopedEnv log_{"TD_LOG_PATH", log_path_.string()};
  std::shared_ptr<World> world_ = std::make_shared<World>();
  base::ScopedInstall<ExtensionCheckSeams> seams_{
      extension_check_seams(),
      ExtensionCheckSeams{
          .get_json = [w = world_](std::string path,
                                   std::uint64_t limit_ms) -> boost::asio::awaitable<std::optional<json>> {
            std::lock_guard lock(w->mutex);
            w->gets.push_back(path + " " + std::to_string(limit_ms));
            co_return w->extension;
          },
          .exec = [w = world_](std::string command, std::uint64_t limit_secs)
              -> boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>> {
            std::lock_guard lock(w->mutex);
            w->commands.push_back(command + " " + std::to_string(limit_secs));
            if (w->exec_failure) co_return std::unexpected(*w->exec_failure);
            if (w->gone_probes != 0) {
              if (w->gone_probes > 0) --w->gone_probes;
              co_return "TD-EXT-GONE\n";
            }
            co_return "TD-EXT-PRESENT\n";
          },
          .reload_permitted = [w = world_](std::uint64_t secs) {
            EXPECT_EQ(secs, 45u);
            return w->permitted;
          },
          .emit_reload = [w = world_](const json& payload) {
            std::lock_guard lock(w->mutex);
            w->reloads.push_back(payload);
            return true;
          },
          .sleep = [w = world_](milliseconds pause) -> boost::asio::awaitable<void> {
            {
              std::lock_guard lock(w->mutex);
              ++w->sleeps;
            }
            co_await base::sleep_for(pause);
          },
          .timing = {.first_wait = milliseconds(5), .probe_gap = milliseconds(5), .give_up = milliseconds(300)}}};
};

TEST_F(ExtensionHealTest, FolderProbeAsksTheExtensionThenTheWorkspace) {
  world_->gone_probes = 0;
  EXPECT_EQ(run(ai_extension_folder_present("openai.chatgpt")), (FolderVerdict{true, "/ext/openai.chatgpt-1"}));
  EXPECT_EQ(world_->gets, (Strings{"/extensions?id=openai.chatgpt 2500"}));
  EXPECT_EQ(world_->commands,
            (Strings{"test -d '/ext/openai.chatgpt-1' && echo TD-EXT-PRESENT || echo TD-EXT-GONE 8"}));

  // No verdict, and no command at all for what the gate refuses.
  struct Case {
    const char* what;
    std::optional<json> extension;
    std::optional<std::string> failure;
    std::size_t commands;
  };
  const Case cases[] = {
      {"no answer", std::nullopt, std::nullopt, 0},
      {"no path", json{{"id", "x"}}, std::nullopt, 0},
      {"quote in the folder", json{{"path", "/ext/a'b"}}, std::nullopt, 0},
      {"relative folder", json{{"path", "ext/a"}}, std::nullopt, 0},
      {"command failed", json{{"path", "/ext/a"}}, std::string("exit 1: no"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_->extension = c.extension;
    world_->exec_failure = c.failure;
    world_->commands.clear();
    EXPECT_EQ(run(ai_extension_folder_present("openai.chatgpt")), std::nullopt);
    EXPECT_EQ(world_->commands.size(), c.commands);
  }
}

TEST_F(ExtensionHealTest, NothingToHeal) {
  struct Case {
    const char* kind;
    std::optional<json> extension;
    int gone_probes;
    std::size_t gets;
  };
  const Case cases[] = {
      {"antigravity", json{{"path", "/ext/a"}}, -1, 0},  // no extension id: no probe
      {"gpt", json{{"path", "/ext/a"}}, -1, 0},
      {"codex", std::nullopt, -1, 1},                    // no verdict: no reload, no wait
      {"kimi", json{{"path", "/ext/a"}}, 0, 1},          // present
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    world_->extension = c.extension;
    world_->gone_probes = c.gone_probes;
    world_->gets.clear();
    run(ai_heal_deleted_extension(c.kind));
    EXPECT_EQ(world_->gets.size(), c.gets);
    EXPECT_TRUE(world_->reloads.empty());
    EXPECT_EQ(world_->sleeps, 0);
  }
}

TEST_F(ExtensionHealTest, GoneFolderReloadsOnceAndWaitsForTheEditor) {
  world_->gone_probes = 2;  // the first check and the first probe after the reload
  run(ai_heal_deleted_extension("codex"));
  ASSERT_EQ(world_->reloads.size(), 1u);
  EXPECT_EQ(world_->reloads[0], json({{"reason", "openai.chatgpt runs from a deleted folder"}}));
  EXPECT_EQ(world_->commands.size(), 3u);
  EXPECT_EQ(logged("[ai-threads] openai.chatgpt runs from /ext/openai.chatgpt-1, which is no longer on disk "
                   "(replaced by an update); reloading the editor before opening the tab"),
            1u);
  EXPECT_EQ(logged("[ai-threads] editor back after ~0s, running openai.chatgpt from /ext/openai.chatgpt-1"), 1u);
}

TEST_F(ExtensionHealTest, RefusedReloadStillWaits) {
  world_->permitted = false;
  world_->gone_probes = 2;
  run(ai_heal_deleted_extension("claude"));
  EXPECT_TRUE(world_->reloads.empty());
  EXPECT_EQ(world_->commands.size(), 3u);  // the wait ran all the same
  EXPECT_EQ(logged("[ai-threads] editor back after ~0s, running anthropic.claude-code from /ext/openai.chatgpt-1"), 1u);
}

TEST_F(ExtensionHealTest, GoneForGoodGivesUpAndOpensAnyway) {
  world_->gone_probes = -1;
  run(ai_heal_deleted_extension("kimi"));
  EXPECT_EQ(world_->reloads.size(), 1u);
  EXPECT_GT(world_->commands.size(), 2u);
  EXPECT_EQ(logged("[ai-threads] editor did not come back with moonshot-ai.kimi-code on disk within 90s; opening "
                   "the tab anyway"),
            1u);
}

}  // namespace
}  // namespace td::ai
