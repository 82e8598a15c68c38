// One resume against the editor where it answers: the conversations on disk in a fixture home the
// workspace's exec reads, the census run, the commands, the health verbs, the open-by-id, the tab
// list and the reveal at the stand-in editor extension over loopback HTTP, the workbench and the
// chat web views on the frame bus, the palette and the key chord at a page-debugging endpoint, the
// settings file and the census refresh. Covered: the title lookup, the tabs that already show the
// conversation, Codex by address and by the agent-session picker, Claude by the extension's
// open-by-id and by a new tab with the in-page history pick, Kimi's fallbacks, the clean-up of a
// tab a failed pick leaves, and which tab the resume pins. Timings are shortened to nothing.

#include "ai/history/history.h"
#include "support/job_tables.h"
#include "ai/history/resume.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/history/history_listing.h"
#include "ai/history/history_picker.h"
#include "core/ai/job_state/claude_session_records.h"
#include "ai/pages/visible_webviews.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/ai/shared_stores.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_close.h"
#include "ai/tabs/tab_focus.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_settings.h"
#include "ai/threads/new_tab_keybinding.h"
#include "ai/threads/new_thread_fallback.h"
#include "base/dirs.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "devtools_endpoint.h"
#include "fixture_home.h"
#include "new_tab_support.h"
#include "support/free_port.h"
#include "support/fresh_session_caches.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using td::test::run_on_tasks;

constexpr const char* kUuid = "0A1B2C3D-4444-4aaa-8bbb-cccccccccccc";

// The argument the picker script was built with.
json picker_arg(const std::string& script) {
  const auto open = script.rfind(")(");
  return json::parse(script.substr(open + 2, script.size() - open - 3));
}

// What every picker and probe script begins with, before its argument.
const std::string& picker_body() {
  static const std::string body = [] {
    const std::string probe = history_probe_script("claude");
    return probe.substr(0, probe.rfind(")(") + 2);
  }();
  return body;
}

// The editor as the frame bus shows it: the workbench's tab strip, its chat web views on screen,
// its active tab and group (1 of 2, where every tab already sits), and the chat panels that answer
// the history probe and the picker. The agents' commands and the open-by-id the stand-in
// extension took open their tabs here: "res-new" with web view "id-new", and "res-byid".
struct Editor {
  std::mutex lock;
  const workspace::testing::StandIn* ext = nullptr;
  std::string workbench_url;
  json census = {{"ok", true}, {"groups", json::array()}};
  bool command_opens = true;
  bool open_session_opens = false;
  std::size_t commands_seen = 0;
  std::size_t sessions_seen = 0;
  std::vector<std::string> resources{"res-a"};
  std::vector<std::string> visible{"id-a"};
  std::deque<json> picks;  // one per picker run; none left: no panel answers
  std::vector<std::string> picker_scripts;
  std::vector<std::string> probe_answers;  // one chat web view each
  std::string active_tab;
  std::vector<std::string> located;  // the tabs the group move looked for
  std::vector<std::string> moved;    // the tabs it had to click to move them
  std::vector<std::string> closed;

  void catch_up() {
    const auto commands = ext->requests_to("/command");
    for (; commands_seen < commands.size(); ++commands_seen) {
      const std::string name = commands[commands_seen]["body"].value("command", "");
      if (command_opens && (name == "claude-vscode.newConversation" || name == "kimi.openInTab")) {
        resources.push_back("res-new");
        visible.push_back("id-new");
      }
    }
    const auto sessions = ext->requests_to("/claude/open-session");
    for (; sessions_seen < sessions.size(); ++sessions_seen) {
      if (open_session_opens) resources.push_back("res-byid");
    }
  }

  std::string workbench(const std::string& script) {
    if (script == "location.href") return workbench_url;
    if (script == tab_resources_script()) return json(resources).dump();
    if (script == visible_webviews_script()) return fmt::format("ids:{}", fmt::join(visible, ","));
    if (script == active_group_script()) return "1";
    if (script == tab_count_script()) return std::to_string(resources.size());
    if (script == active_tab_probe_script()) return active_tab;
    const std::vector<std::string> tabs = resources;
    for (const std::string& resource : tabs) {
      if (script == tab_locate_script(resource)) {
        located.push_back(resource);
        return "1,2";
      }
      if (script == group_tab_click_script(resource)) {
        moved.push_back(resource);
        return "clicked";
      }
      if (script == tab_close_script(resource)) {
        closed.push_back(resource);
        std::erase(resources, resource);
        return "clicked";
      }
    }
    // An answer that takes no search further than the frame bus.
    return "{}";
  }

  std::vector<webview::FrameEval> answer(const std::string& script) {
    std::lock_guard guard(lock);
    catch_up();
    std::vector<webview::FrameEval> frames{testing::workbench_answer_at(workbench_url, workbench(script))};
    if (!script.starts_with(picker_body())) return frames;
    auto chat = [&frames](std::string value) {
      const std::string origin = fmt::format("vscode-webview://chat-{}", frames.size());
      frames.push_back({.origin = origin, .url = origin + "/index.html", .value = std::move(value),
                        .ctx = static_cast<std::int64_t>(frames.size() + 1), .ok = true});
    };
    if (picker_arg(script).contains("probe")) {
      for (const std::string& probe : probe_answers) chat(probe);
    } else {
      picker_scripts.push_back(script);
      if (!picks.empty()) {
        chat(picks.front().dump());
        picks.pop_front();
      }
    }
    return frames;
  }
};

// The page-debugging endpoint's workbench: it takes every key and focus command and answers the
// palette's probes by their request id.
json endpoint_script(const std::string& workbench_url, const std::map<int, std::string>& values) {
  return test::palette_workbench_script(workbench_url, {values.begin(), values.end()});
}

// The page-debugging endpoint keeps its files under test_dir(), whose first use points the
// configuration folder at that folder: it is made first, so that the fixture's own folder wins.
struct TestDirFirst {
  TestDirFirst() { (void)test::test_dir(); }
};

class HistoryResume : private TestDirFirst, public testing::ClaudeEditorTest {
 protected:
  void SetUp() override {
    ClaudeEditorTest::SetUp();
    td::test::fresh_claude_sessions();
    td::test::fresh_disk_sessions();
    td::test::fresh_history_report();
    base::PortConfig ports = base::get_runtime_ports();
    ports.cdp = test::free_port();      // closed: no chord and no palette reach a workbench
    ports.control = test::free_port();  // closed: no page search goes past the frame bus
    base::set_runtime_ports(ports);
    {
      std::lock_guard guard(editor_->lock);
      editor_->ext = ext_;
      editor_->workbench_url = testing::ClaudeEditorFrames::at_code_server().workbench_url;
    }
    // Claude's conversations, one titled and one by its first text; Kimi's and Codex's.
    const auto user = [](const std::string& text) {
      return json{{"type", "user"}, {"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}
                 .dump() +
             "\n";
    };
    home_.put(".claude/projects/-work/s-1.jsonl",
              user("an earlier turn") + json{{"type", "ai-title"}, {"aiTitle", "  Fix   the\nParser  "}}.dump() + "\n");
    home_.put(".claude/projects/-work/s-2.jsonl", user("from text"));
    home_.put(".kimi-code/sessions/k/state.json", R"({"lastPrompt":"Kimi chat","updatedAt":1700000250000})");
    home_.put(".kimi-code/session_index.jsonl",
              json{{"sessionId", "k-1"}, {"sessionDir", (home_.home() / ".kimi-code/sessions/k").string()}}.dump() +
                  "\n");
    const std::string codex = fmt::format(R"PY(
import os, sqlite3
os.makedirs(os.path.expanduser('~/.codex'), exist_ok=True)
c = sqlite3.connect(os.path.expanduser('~/.codex/state_5.sqlite'))
c.execute('create table threads (id text, title text, first_user_message text, updated_at integer, cwd text, archived integer)')
for row in (('c-1', 'Codex chat', 1700000000), ('{}', 'Codex by address', 1700000500)):
    c.execute("insert into threads values (?, ?, 'm', ?, '/w', 0)", row)
c.commit()
)PY",
                                          kUuid);
    ASSERT_TRUE(home_.run(python_heredoc_command(codex)).has_value());
  }
  void TearDown() override {
    ClaudeEditorTest::TearDown();
    td::test::fresh_disk_sessions();
    td::test::fresh_history_report();
  }

  json resume(const std::string& kind, const std::string& sid) {
    json answer = run_on_tasks(ai_threads_resume_impl(history_, kind, sid));
    // The census refresh the resume started has run once its tasks end.
    base::wait_for_spawned_tasks(std::chrono::seconds(10));
    return answer;
  }

  // The stand-in's /health offers these verbs.
  void offer_verbs(const json& verbs) {
    ext_->behave("/health",
                 {{"status", 200}, {"body", json{{"ok", true}, {"extension", "velk-vscode"}, {"verbs", verbs}}.dump()}});
  }
  void answer_open_session(const json& answer) {
    ext_->behave("/claude/open-session", {{"status", 200}, {"body", answer.dump()}});
  }
  std::vector<json> commands() const {
    std::vector<json> bodies;
    for (const json& request : ext_->requests_to("/command")) bodies.push_back(request["body"]);
    return bodies;
  }
  bool commanded(const std::string& name) const {
    return std::ranges::any_of(commands(), [&](const json& body) { return body.value("command", "") == name; });
  }
  std::vector<std::string> ran() const {
    std::lock_guard guard(runs_->mutex);
    return runs_->commands;
  }
  void keep_off() {
    const auto settings = base::dirs_path("ai-threads-settings.json");
    std::filesystem::create_directories(settings.parent_path());
    workspace::testing::write_file(settings, json{{"keep_new_threads_in_group", false}}.dump());
  }
  template <class F>
  auto with_editor(F f) {
    std::lock_guard guard(editor_->lock);
    return f(*editor_);
  }

  struct Runs {
    std::mutex mutex;
    std::vector<std::string> commands;
  };
  std::shared_ptr<Editor> editor_ = std::make_shared<Editor>();
  std::shared_ptr<std::atomic<int>> refreshes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  testing::FixtureHome home_;
  test::ScriptedFrameBus frames_{[e = editor_](const std::string& script) { return e->answer(script); }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // Kimi's tab opens through the new-thread fallback of an owner of the test's own.
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = testing::counting_census_refresh(refreshes_)},
                      {.keybinding = KeybindingOptions{.poll = 1ms, .between_chords = 1ms, .reopen = 1ms, .seed = {}},
                       .fallback = FallbackOptions{.late_check = 1ms, .palette_poll = 1ms}}};
  // The owner under test, handed the fixture home's scripts (each command noted) and a census
  // that answers what the editor shows.
  History history_{{.threads = threads_,
                    .clock = base::system_clock(),
                    .census = CensusRun{.run = [e = editor_](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
                      std::lock_guard guard(e->lock);
                      co_return e->census;
                    }},
                    .scripts = SessionScriptRunner{.exec =
                                                       [this](const std::string& command) {
                                                         {
                                                           std::lock_guard guard(runs_->mutex);
                                                           runs_->commands.push_back(command);
                                                         }
                                                         return home_.run(command);
                                                       },
                                                   .exec_streamed =
                                                       [this](const std::string& command, std::chrono::milliseconds) {
                                                         return home_.run(command);
                                                       }},
                    .refresh = testing::counting_census_refresh(refreshes_)},
                   {.resume = ResumeOptions{.codex_wait = 0ms, .codex_attempts = 3, .unbound_tab = 0ms, .tab_check = 0ms,
                                            .late_check = 0ms, .settle = 0ms, .refresh_after_address = 0ms,
                                            .refresh_after_pick = 0ms,
                                            .close = TabCloseTiming{.click_gap = 1ms}}}};
};

TEST(HistoryNeedle, WordsLowerCasedAndCutAtFortyCharacters) {
  EXPECT_EQ(history_needle("  Fix\tthe \n\n PARSER  "), "fix the parser");
  const std::string long_title = "Ä" + std::string(50, 'b');
  const std::string needle = history_needle(long_title);
  EXPECT_EQ(needle, "ä" + std::string(39, 'b'));
}

TEST(HistoryResumeIds, CodexAddressIdsAreThirtySixHexDigitsAndDashes) {
  EXPECT_TRUE(codex_address_id("0a1b2c3d-4444-4aaa-8bbb-cccccccccccc"));
  EXPECT_TRUE(codex_address_id("0A1B2C3D-4444-4AAA-8BBB-CCCCCCCCCCCC"));
  EXPECT_FALSE(codex_address_id("0a1b2c3d-4444-4aaa-8bbb-ccccccccccc"));
  EXPECT_FALSE(codex_address_id("0a1b2c3d-4444-4aaa-8bbb-ccccccccccccc"));
  EXPECT_FALSE(codex_address_id("0a1b2c3d-4444-4aaa-8bbb-cccccccccccg"));
}

TEST_F(HistoryResume, NotOnDiskOpensNothing) {
  const json answer = resume("codex", "c-404");
  EXPECT_EQ(answer, (json{{"ok", false}, {"error", "no codex conversation on disk with id c-404"}}));
  // Looked up by id beyond the newest.
  const std::vector<std::string> runs = ran();
  EXPECT_NE(std::ranges::find(runs, extra_history_command(std::string("c-404"))), runs.end());
  EXPECT_EQ(resume("claude", "nope")["error"], "no claude conversation on disk with id nope");
  EXPECT_TRUE(commands().empty());
}

TEST_F(HistoryResume, AnOpenTabIsFocusedAndSeveralAreLeftAlone) {
  with_editor([](Editor& e) {
    e.census = {{"groups", json::array({{{"threads", json::array({{{"tid", "g0t1"}, {"label", "Fix"}, {"sid", "s-1"}}})}}})}};
  });
  ext_->behave("/tabs/reveal", {{"status", 200}, {"body", R"({"ok":true,"label":"Fix","active":true})"}});
  json answer = resume("claude", "s-1");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_EQ(answer["reused_existing_tab"], true);
  EXPECT_EQ(answer["opened_tab"], false);
  EXPECT_EQ(answer["matched_on"], "fix the parser");
  auto reveals = ext_->requests_to("/tabs/reveal");
  ASSERT_EQ(reveals.size(), 1u);
  EXPECT_EQ(reveals[0]["body"]["tid"], "g0t1");

  // Neither the extension nor the workbench's click brings it forward.
  ext_->behave("/tabs/reveal");
  EXPECT_EQ(resume("claude", "s-1")["error"], "this conversation is already open, but its tab could not be focused");

  with_editor([](Editor& e) { e.census["groups"][0]["threads"][0]["sid_contested"] = json::array({"g0t2"}); });
  const std::size_t focused = ext_->requests_to("/tabs/reveal").size();
  const std::size_t scripts = frames_.scripts().size();
  answer = resume("claude", "s-1");
  EXPECT_EQ(answer["contested"], true);
  EXPECT_EQ(answer["tabs"], json::array({{{"label", "Fix"}, {"tid", "g0t1"}}}));
  EXPECT_EQ(ext_->requests_to("/tabs/reveal").size(), focused);
  EXPECT_EQ(frames_.scripts().size(), scripts);  // no click either
  EXPECT_TRUE(commands().empty());
}

TEST_F(HistoryResume, CodexByAddressIsProvedByTheExtensionsTabList) {
  // The first look gets no list, the second another tab, the third the conversation's.
  const json other = {{"tabs", json::array({{{"resource", "x"}}})}};
  const json found = {{"tabs", json::array({{{"resource", std::string("a/local/") + kUuid}, {"label", "Codex"}}})}};
  ext_->behave("/tabs", {{"turns",
                          json::array({{{"status", 503}, {"body", "{}"}},
                                       {{"status", 200}, {"body", other.dump()}},
                                       {{"status", 200}, {"body", found.dump()}}})}});
  test::DevtoolsEndpoint endpoint(std::in_place, endpoint_script(editor_->workbench_url, {{10, "yes"}}));
  const json answer = resume("codex", kUuid);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["via"], "openai-codex://route/local (by conversation id)");
  EXPECT_EQ(answer["tab_label"], "Codex");
  EXPECT_EQ(ext_->requests_to("/tabs").size(), 3u);
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["command"], "vscode.openWith");
  EXPECT_EQ(sent[0]["args"][0]["__uri"], std::string("openai-codex://route/local/") + kUuid);
  EXPECT_EQ(sent[0]["nowait"], true);
  EXPECT_EQ(refreshes_->load(), 1);
  EXPECT_TRUE(endpoint.commands().empty()) << "no palette";
}

TEST_F(HistoryResume, CodexFallsBackToTheAgentSessionPicker) {
  // No proof after the attempts; the palette runs the command, but no row of its list matches.
  std::map<int, std::string> rows{{10, "yes"}, {50, "Chat Agent Sessions: Open Agent Session"}, {200, "ready"}};
  for (int id = 250; id < 275; ++id) rows[id] = "Another session";
  json answer;
  {
    test::DevtoolsEndpoint endpoint(std::in_place, endpoint_script(editor_->workbench_url, rows));
    answer = resume("codex", kUuid);
    EXPECT_EQ(endpoint.typed(), (std::vector<std::string>{"Chat Agent Sessions: Open Agent Session", "codex by address"}));
  }
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "no row matching 'codex by address' in the Chat Agent Sessions: Open Agent Session list");
  EXPECT_EQ(answer["top_row"], "Another session");
  EXPECT_EQ(refreshes_->load(), 0);

  // A short id goes straight to the palette; the picked row is kept.
  const std::size_t before = commands().size();
  rows[250] = "Codex chat";
  rows[51] = "View: Keep Editor";
  test::DevtoolsEndpoint endpoint(std::in_place, endpoint_script(editor_->workbench_url, rows));
  answer = resume("codex", "c-1");
  EXPECT_EQ(commands().size(), before);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["pinned"], true);
  EXPECT_EQ(answer["clicked"], "Codex chat");
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_EQ(endpoint.typed(),
            (std::vector<std::string>{"Chat Agent Sessions: Open Agent Session", "codex chat", "View: Keep Editor"}));
  EXPECT_EQ(refreshes_->load(), 1);
}

TEST_F(HistoryResume, ClaudeOpenByIdBoundPlacesTheTabAndSkipsThePicker) {
  offer_verbs({"exec", "claude.open-session"});
  answer_open_session({{"bound", true}});
  with_editor([](Editor& e) {
    e.open_session_opens = true;
    e.active_tab = R"({"res":"res-byid","label":"Fix the parser"})";
  });
  const json answer = resume("claude", "s-1");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["via"], "open-by-id");
  EXPECT_EQ(answer["opened_tab"], true);
  EXPECT_EQ(answer["reused_existing_tab"], false);
  const auto asked = ext_->requests_to("/claude/open-session");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["body"], (json{{"sessionId", "s-1"}}));
  // The new tab is placed in group 1, where the workbench says it already is: nothing moves.
  with_editor([](Editor& e) {
    EXPECT_EQ(e.located, (std::vector<std::string>{"res-byid"}));
    EXPECT_TRUE(e.moved.empty());
    EXPECT_TRUE(e.picker_scripts.empty());
  });
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(answer["sid_pinned_to_tab"], "res-byid");
  EXPECT_EQ(ai_threads_resumed_tab("res-byid")->sid, "s-1");
}

TEST_F(HistoryResume, ClaudeUnboundClosesItsTabThenPicksInTheNewTab) {
  offer_verbs({"claude.open-session"});
  answer_open_session({{"bound", false}, {"why", "unknown"}});
  with_editor([](Editor& e) {
    e.open_session_opens = true;
    e.picks = {json{{"ok", true}, {"clicked", "fix the parser"}}};
  });
  ::testing::internal::CaptureStderr();
  const json answer = resume("claude", "s-1");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(commanded("claude-vscode.newConversation"));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["open_by_id"]["why"], "unknown");
  EXPECT_EQ(answer["opened_tab"], true);
  EXPECT_EQ(answer["reused_existing_tab"], false);
  EXPECT_EQ(answer["sid_pinned_to_tab"], "res-new");
  // The web view lists as every log line writes a list.
  EXPECT_NE(logged.find(R"([ai-threads] resume claude: the new tab's webview ["id-new"] (on screen before ["id-a"], )"
                        R"(after ["id-a", "id-new"]))"),
            std::string::npos)
      << logged;
  with_editor([](Editor& e) {
    EXPECT_EQ(e.closed, (std::vector<std::string>{"res-byid"}));
    ASSERT_EQ(e.picker_scripts.size(), 1u);
    EXPECT_EQ(picker_arg(e.picker_scripts[0]),
              (json{{"focusOnly", true}, {"ids", json::array({"id-new"})}, {"needle", "fix the parser"}, {"which", "claude"}}));
  });
  EXPECT_EQ(refreshes_->load(), 1);
}

TEST_F(HistoryResume, WithoutTheVerbNoOpenSessionIsPosted) {
  offer_verbs({"exec"});
  with_editor([](Editor& e) { e.picks = {json{{"ok", true}}}; });
  (void)resume("claude", "s-2");
  EXPECT_TRUE(ext_->requests_to("/claude/open-session").empty());
  with_editor([](Editor& e) {
    ASSERT_FALSE(e.picker_scripts.empty());
    EXPECT_EQ(picker_arg(e.picker_scripts[0])["needle"], "from text");
  });
}

TEST_F(HistoryResume, AFailedPickClosesTheNewTabAndSaysTheListNoLongerOffersIt) {
  with_editor([](Editor& e) {
    e.picks = {json{{"ok", false}, {"error", "conversation not found in the claude history list"}},
               json{{"ok", false}, {"error", "conversation not found in the claude history list"}, {"sample", json::array({"a"})}}};
  });
  const json answer = resume("claude", "s-1");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["opened_tab"], false);
  EXPECT_EQ(answer["empty_tab_closed"], true);
  EXPECT_EQ(answer["sample"], json::array({"a"}));
  EXPECT_EQ(answer["error"],
            "claude still has this conversation on disk, but its own history list no longer offers it, so it cannot be "
            "reopened from here");
  with_editor([](Editor& e) {
    EXPECT_EQ(e.closed, (std::vector<std::string>{"res-new"}));
    // The second run is bound to the new tab too, without the focus rule.
    ASSERT_EQ(e.picker_scripts.size(), 2u);
    EXPECT_EQ(picker_arg(e.picker_scripts[1])["ids"], json::array({"id-new"}));
    EXPECT_EQ(picker_arg(e.picker_scripts[1])["focusOnly"], false);
  });
  EXPECT_EQ(refreshes_->load(), 0);
}

TEST_F(HistoryResume, WithoutANewTabThePickActsInOnePanelOnly) {
  // Two panels could take the pick: none is changed.
  with_editor([](Editor& e) {
    e.command_opens = false;
    e.probe_answers = {R"({"probe":true,"id":"id-a"})", "", R"({"probe":true,"id":"id-b"})"};
  });
  json answer = resume("claude", "s-1");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "more than one claude panel could take the history pick, so none was changed");
  with_editor([](Editor& e) {
    EXPECT_TRUE(e.picker_scripts.empty());
    EXPECT_TRUE(e.closed.empty());
  });

  // None: not reachable, after Kimi's chord and its palette entry (both in the fallback, then once more).
  with_editor([](Editor& e) { e.probe_answers = {""}; });
  {
    std::map<int, std::string> rows{{10, "yes"}};
    for (int id = 50; id < 70; ++id) rows[id] = "Go to File";
    test::DevtoolsEndpoint endpoint(std::in_place, endpoint_script(editor_->workbench_url, rows));
    answer = resume("kimi", "k-1");
    EXPECT_EQ(answer["error"],
              "the history picker was not reachable in any Claude webview (no tab answered, and open-by-id did not "
              "confirm)");
    const std::string chord = new_tab_chord("kimi").key;
    const auto sent = endpoint.commands();
    EXPECT_TRUE(std::ranges::any_of(sent, [&](const json& c) {
      return c["method"] == "Input.dispatchKeyEvent" && c["params"]["key"] == chord;
    })) << "the chord";
    EXPECT_EQ(endpoint.typed(), (std::vector<std::string>{"Kimi Code: Open in New Tab", "Kimi Code: Open in New Tab"}));
  }

  // One: the pick is bound to its web view; the active tab is pinned only when its label begins the title.
  with_editor([](Editor& e) {
    e.probe_answers = {R"({"probe":true,"id":"id-a"})", R"({"probe":true,"id":"id-a"})"};
    e.picks = {json{{"ok", true}}};
    e.active_tab = R"({"res":"res-a","label":"Kimi ch…"})";
  });
  answer = resume("kimi", "k-1");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["reused_existing_tab"], true);
  EXPECT_EQ(answer["opened_tab"], false);
  with_editor([](Editor& e) { EXPECT_EQ(picker_arg(e.picker_scripts.back())["ids"], json::array({"id-a"})); });
  EXPECT_EQ(answer["sid_pinned_to_tab"], "res-a");

  with_editor([](Editor& e) {
    e.picks = {json{{"ok", true}}};
    e.active_tab = R"({"res":"res-a","label":"Another chat"})";
    e.resources.push_back("res-user-opened");  // appeared meanwhile, not this resume's
  });
  answer = resume("kimi", "k-1");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_FALSE(answer.contains("sid_pinned_to_tab"));
  with_editor([](Editor& e) { EXPECT_TRUE(e.closed.empty()); });
}

TEST_F(HistoryResume, KeepOffMovesNothing) {
  keep_off();
  with_editor([](Editor& e) { e.picks = {json{{"ok", true}}}; });
  EXPECT_EQ(resume("claude", "s-1")["ok"], true);
  const std::string active(active_group_script());
  EXPECT_EQ(std::ranges::count(frames_.scripts(), active), 0) << "no home group is looked for";
  with_editor([](Editor& e) { EXPECT_TRUE(e.located.empty()); });
}

}  // namespace
}  // namespace td::ai
