// The AI picker: the offer and its default as tables, the pick itself on a recording shell with
// the page's answers and heartbeats posted over real HTTP to POST /ai-threads/pick, the settings
// file in the test's configuration folder and the provider list from the stand-in editor extension
// over loopback HTTP, the route's refusal of callers that are not Tessaren's own page, and the
// run-prompt picker step.

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/job_table.h"
#include "support/job_tables.h"
#include "ai/jobs/picker.h"
#include "ai/jobs/picker_routes.h"
#include "core/ai/thread_settings.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "net/http_client.h"
#include "net/loopback_test_support.h"
#include "shell/recording_app_shell.h"
#include "workspace/extension_standin.h"
#include "support/editor_front.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;
using By = AiPickOutcome::By;

TEST(PickerOffer, OptionsDefaultAndFlags) {
  struct Case {
    const char* name;
    json settings;
    bool antigravity;
    std::optional<std::string> prefer;
    std::optional<Strings> signed_in;
    Strings options;
    std::string default_ai;
    bool autopick;
    bool forced;
    std::optional<std::string> prefer_ignored;
  };
  const std::vector<Case> cases = {
      {"no settings, no verdicts", json::object(), false, {}, {}, {"claude", "codex"}, "claude", false, false, {}},
      {"antigravity installed", json::object(), true, {}, {}, {"claude", "codex", "antigravity"}, "claude", false,
       false, {}},
      {"show_kimi", {{"show_kimi", true}}, false, {}, {}, {"claude", "codex", "kimi"}, "claude", false, false, {}},
      {"default kimi is offered", {{"default_ai", "kimi"}}, false, {}, {}, {"claude", "codex", "kimi"}, "kimi", false,
       false, {}},
      {"a default that is not text", {{"default_ai", 7}}, false, {}, {}, {"claude", "codex"}, "claude", false, false,
       {}},
      {"an empty default stays empty", {{"default_ai", ""}}, false, {}, {}, {"claude", "codex"}, "", false, false, {}},
      {"prefer kimi, signed in: forced", json::object(), false, "kimi", Strings{"kimi"}, {"claude", "codex", "kimi"},
       "kimi", true, true, {}},
      {"prefer kimi without verdicts", json::object(), false, "kimi", {}, {"claude", "codex", "kimi"}, "kimi", false,
       false, {}},
      {"prefer only signed in: ignored, still offered", json::object(), false, "antigravity",
       Strings{"antigravity", "grok"}, {"claude", "codex", "antigravity"}, "antigravity", true, false, "antigravity"},
      {"signed-in default beats the setting", {{"default_ai", "claude"}}, false, {}, Strings{"codex"},
       {"claude", "codex"}, "codex", true, false, {}},
      {"empty verdict list", json::object(), false, "codex", Strings{}, {"claude", "codex"}, "codex", false, false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PickOffer offer = ai_pick_offer(c.settings, c.antigravity, c.prefer, c.signed_in);
    EXPECT_EQ(offer.options, c.options);
    EXPECT_EQ(offer.default_ai, c.default_ai);
    EXPECT_EQ(offer.autopick, c.autopick);
    EXPECT_EQ(offer.forced, c.forced);
    EXPECT_EQ(offer.prefer_ignored, c.prefer_ignored);
    EXPECT_EQ(offer.signed_in, c.signed_in.value_or(Strings{}));
  }
}

TEST(PickerOffer, DefaultRule) {
  const Strings offered = {"claude", "codex", "kimi"};
  EXPECT_EQ(ai_pick_default(offered, "claude", "codex", std::nullopt), std::nullopt);
  EXPECT_EQ(ai_pick_default({}, "claude", "codex", Strings{"claude"}), std::nullopt);
  EXPECT_EQ(ai_pick_default(offered, "claude", "codex", Strings{}), std::nullopt);
  // The first choice is offered but signed out: the second, which is signed in.
  EXPECT_EQ(ai_pick_default(offered, "claude", "codex", Strings{"codex", "kimi"}), "codex");
  EXPECT_EQ(ai_pick_default(offered, "kimi", "codex", Strings{"codex", "kimi"}), "kimi");
  // Neither: the first offered kind that is signed in, in offer order.
  EXPECT_EQ(ai_pick_default(offered, "antigravity", std::nullopt, Strings{"kimi", "codex"}), "codex");
  EXPECT_EQ(ai_pick_default(offered, std::nullopt, std::nullopt, Strings{"grok"}), std::nullopt);
}

TEST(PickerOffer, FirstAppTag) {
  EXPECT_EQ(first_app_tag({{"tags", {"plain", "app:one", "app:two"}}}), "app:one");
  EXPECT_EQ(first_app_tag({{"tags", {"app"}}}), "");
  EXPECT_EQ(first_app_tag({{"tags", {7, "app:"}}}), "app:");
  EXPECT_EQ(first_app_tag({{"tags", "app:x"}}), "");
  EXPECT_EQ(first_app_tag(json()), "");
}

// The pick where it really reads: the settings file in the test's configuration folder, the
// editor extension's provider list from the stand-in over loopback HTTP (which knows no such route
// until a test gives it an answer), the harness's verdicts as the delivery is handed them and short waits.
class PickerTest : public workspace::testing::ExtensionClientTest {
 protected:
  // The process's private folders are in place before a fixture puts its own in front of them,
  // so that the fixture's end hands them back.
  static void SetUpTestSuite() { (void)::td::test::test_dir(); }
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    install_picker_routes(delivery_);
  }
  void TearDown() override {
    ExtensionClientTest::TearDown();
  }

  static void set_settings(const json& patch) { ASSERT_TRUE(ai_threads_settings_save(patch).written.has_value()); }
  // How the extension answers GET /ai/providers.
  void answer_providers(int status, const std::string& body) {
    ext_->behave("/ai/providers", {{"status", status}, {"body", body}});
  }
  std::size_t provider_reads() const { return ext_->requests_to("/ai/providers").size(); }
  bool logged(const std::string& line) const {
    return workspace::testing::eventually([&] { return env_.log().find(line) != std::string::npos; });
  }

  std::future<AiPickOutcome> start_pick(std::string preview = "", std::string app_tag = "",
                                        std::optional<std::string> prefer = std::nullopt) {
    return boost::asio::co_spawn(base::task_executor(),
                                 ai_pick(delivery_, shell_, "new", std::move(preview), std::move(app_tag), std::move(prefer)),
                                 boost::asio::use_future);
  }

  template <class T>
  static T get(std::future<T>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }

  // The page's post, with the shell page's origin unless told otherwise.
  ::td::test::Reply post_pick(const json& body, std::optional<std::string> origin = "tessaren-app://localhost") {
    net::HttpRequest request;
    request.method = "POST";
    request.url = harness_.url("/ai-threads/pick");
    request.body = body.dump();
    request.headers.add("Content-Type", "application/json");
    if (origin) request.headers.add("Origin", *origin);
    auto answer = net::fetch(request);
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    return ::td::test::Reply{answer->status, answer->headers, answer->body};
  }

  bool awaited(const std::string& id) const {
    PickWaiters& waiters = delivery_.pick_memory().waiters;
    std::lock_guard lock(waiters.mutex);
    return waiters.by_id.contains(id);
  }
  bool beating(const std::string& id) const {
    PickAlive& alive = delivery_.pick_memory().alive;
    std::lock_guard lock(alive.mutex);
    return alive.by_id.contains(id);
  }
  // Whether the pick's request reached the shell's pages.
  bool asked(const std::string& id) const {
    for (const char* kind : {"emit_to", "emit"}) {
      for (const auto& call : shell_->calls_of(kind)) {
        if (call.payload.is_object() && call.payload.value("id", std::string()) == id) return true;
      }
    }
    return false;
  }
  // As a page that answers meets the pick: waiting for its answer and its request sent. The waiter
  // is made first, so that an answer at once finds it, and the request follows after the shell
  // has said which windows it has.
  void wait_awaited(const std::string& id) const {
    (void)workspace::testing::eventually([&] { return awaited(id) && asked(id); });
    ASSERT_TRUE(awaited(id)) << id;
    ASSERT_TRUE(asked(id)) << id;
  }

  workspace::testing::StandIn* ext_ = nullptr;
  std::shared_ptr<std::optional<Strings>> signed_in_ = std::make_shared<std::optional<Strings>>();
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  Delivery delivery_{{.clock = base::system_clock(), .frames = test::installed_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = SignedInAisSource{.read = [s = signed_in_] { return *s; }}, .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                     {.picker = PickerOptions{.tick = milliseconds(20),
                                              .stale = milliseconds(300),
                                              .autopick_limit = milliseconds(5000),
                                              .manual_limit = milliseconds(5000)}}};
  std::shared_ptr<shell::RecordingAppShell> shell_ = std::make_shared<shell::RecordingAppShell>();
  ::td::test::DispatchHarness harness_;
};

TEST_F(PickerTest, NeverAsksNobodyAndTakesTheDefault) {
  set_settings({{"ai_picker", "never"}, {"default_ai", "codex"}});
  auto pick = start_pick();
  EXPECT_EQ(get(pick), (AiPickOutcome{By::by_default, "codex"}));
  EXPECT_TRUE(shell_->calls().empty());
  EXPECT_FALSE(awaited("pick-1"));
}

TEST_F(PickerTest, WithNoPageTheDefaultComesAfterTheStaleWait) {
  const auto started = std::chrono::steady_clock::now();
  auto pick = start_pick("hello");
  EXPECT_EQ(get(pick), (AiPickOutcome{By::by_default, "claude"}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(300));
  EXPECT_TRUE(logged("[ai-threads] picker pick-1: the shell never showed it; defaulting to claude"));
  // No "td" window: the request went to every window.
  const auto sent = shell_->calls_of("emit");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "ai-pick-request");
  EXPECT_FALSE(awaited("pick-1"));
  EXPECT_FALSE(beating("pick-1"));
  // A late answer finds nobody.
  EXPECT_EQ(post_pick({{"id", "pick-1"}, {"type", "codex"}}).json(), json({{"delivered", false}, {"ok", true}}));
}

TEST_F(PickerTest, ThePagesAnswerDecides) {
  shell_->add_window("td");
  struct Case {
    json answer;
    AiPickOutcome outcome;
  };
  const std::vector<Case> cases = {
      {{{"type", "codex"}, {"auto", true}}, {By::by_default, "codex"}},
      {{{"type", "codex"}}, {By::user, "codex"}},
      {{{"type", "grok"}}, {By::by_default, "claude"}},
      {{{"type", 3}}, {By::by_default, "claude"}},
      {{{"cancelled", true}, {"type", "claude"}}, {By::cancelled, ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    const std::string id = "pick-" + std::to_string(++n);
    auto pick = start_pick("the prompt", "app:notes");
    wait_awaited(id);
    json answer = c.answer;
    answer["id"] = id;
    EXPECT_EQ(post_pick(answer).json(), json({{"delivered", true}, {"ok", true}}));
    EXPECT_EQ(get(pick), c.outcome);
    EXPECT_FALSE(awaited(id));
    // A second answer for the same id is not delivered.
    EXPECT_EQ(post_pick(answer).json()["delivered"], false);
  }
  const auto sent = shell_->calls_of("emit_to");
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].label, "td");
  EXPECT_EQ(sent[0].payload, json({{"id", "pick-1"},
                                   {"source", "new"},
                                   {"preview", "the prompt"},
                                   {"app", "app:notes"},
                                   {"default", "claude"},
                                   {"options", {"claude", "codex"}},
                                   {"countdown_sec", 5},
                                   {"autopick", false},
                                   {"signed_in", json::array()},
                                   {"forced", false},
                                   {"prefer_ignored", nullptr}}));
}

TEST_F(PickerTest, HeartbeatsKeepThePickOpenAndTheirStopEndsIt) {
  shell_->add_window("td");
  auto pick = start_pick();
  wait_awaited("pick-1");
  // Beat for three stale periods: still waiting.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(post_pick({{"id", "pick-1"}, {"alive", true}}).json(), json({{"alive", true}, {"ok", true}}));
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(pick.wait_for(milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(beating("pick-1"));
  // The beats stop: the default, and the entries go.
  EXPECT_EQ(get(pick), (AiPickOutcome{By::by_default, "claude"}));
  EXPECT_FALSE(beating("pick-1"));
  EXPECT_FALSE(awaited("pick-1"));
}

TEST_F(PickerTest, TheRouteTakesAnswersOnlyFromTheShellPage) {
  const json refused = {{"error", "request refused: picker answers come only from Tessaren's own page"},
                        {"ok", false}};
  // No origin, and an origin the control API takes but that is not the shell page: the editor's
  // (its port held by this process, as the editor's front holds it).
  const td::test::HeldEditorPort front;
  const std::string editor = fmt::format("http://localhost:{}", base::get_runtime_ports().code_server);
  for (const std::optional<std::string>& origin : {std::optional<std::string>(), std::optional<std::string>(editor)}) {
    SCOPED_TRACE(origin.value_or("(none)"));
    const auto reply = post_pick({{"id", "pick-9"}, {"alive", true}}, origin);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.json(), refused);
  }
  // A heartbeat for an id nobody awaits is answered but not kept.
  const auto beat = post_pick({{"id", "pick-9"}, {"alive", true}});
  EXPECT_EQ(beat.status, 200);
  EXPECT_EQ(beat.json(), json({{"alive", true}, {"ok", true}}));
  EXPECT_FALSE(beating("pick-9"));
  // Not JSON, or no id: looked up under the empty id, delivered nowhere.
  net::HttpRequest request;
  request.method = "POST";
  request.url = harness_.url("/ai-threads/pick");
  request.body = "not json";
  request.headers.add("Origin", "tessaren-app://localhost");
  const auto answer = net::fetch(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json::parse(answer->body), json({{"delivered", false}, {"ok", true}}));
}

TEST_F(PickerTest, AntigravityIsOfferedWhenTheExtensionSaysSoAndTheAnswerIsKept) {
  // What the extension reports reaches the offer.
  answer_providers(200, json{{"providers", {{{"id", "antigravity"}, {"installed", true}}}}}.dump());
  shell_->add_window("td");
  auto pick = start_pick();
  wait_awaited("pick-1");
  EXPECT_EQ(shell_->calls_of("emit_to").at(0).payload["options"], json({"claude", "codex", "antigravity"}));
  post_pick({{"id", "pick-1"}, {"type", "antigravity"}});
  EXPECT_EQ(get(pick), (AiPickOutcome{By::user, "antigravity"}));

  set_settings({{"ai_picker", "never"}});
  struct Case {
    int status;
    std::string body;
    bool installed;
  };
  const std::vector<Case> cases = {
      {200, json{{"providers", {{{"id", "antigravity"}, {"installed", true}}}}}.dump(), true},
      {200, json::array({{{"id", "antigravity"}, {"installed", true}}}).dump(), true},
      {200, json{{"providers", {{{"id", "antigravity"}, {"installed", "true"}}}}}.dump(), false},
      {200, json{{"providers", {{{"id", "codex"}, {"installed", true}}}}}.dump(), false},
      // No list: a failure, kept as not installed.
      {404, json{{"error", "no route GET /ai/providers"}}.dump(), false},
      {200, "not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // A delivery of its own for each case: nothing kept from the case before.
    const Delivery delivery{{.clock = base::system_clock(), .frames = test::installed_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = SignedInAisSource{.read = [s = signed_in_] { return *s; }}, .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}, delivery_.options()};
    answer_providers(c.status, c.body);
    const std::size_t before = provider_reads();
    auto first = boost::asio::co_spawn(base::task_executor(), ai_antigravity_installed(delivery), boost::asio::use_future);
    EXPECT_EQ(get(first), c.installed);
    auto second = boost::asio::co_spawn(base::task_executor(), ai_antigravity_installed(delivery), boost::asio::use_future);
    EXPECT_EQ(get(second), c.installed);
    EXPECT_EQ(provider_reads(), before + 1);
  }
}

TEST_F(PickerTest, TheHarnessVerdictsChooseTheDefault) {
  *signed_in_ = Strings{"codex", "grok"};
  shell_->add_window("td");
  auto pick = start_pick();
  wait_awaited("pick-1");
  const json asked = shell_->calls_of("emit_to").at(0).payload;
  EXPECT_EQ(asked["default"], "codex");
  EXPECT_EQ(asked["autopick"], true);
  EXPECT_EQ(asked["signed_in"], json({"codex", "grok"}));
  EXPECT_EQ(asked["options"], json({"claude", "codex"}));
  post_pick({{"id", "pick-1"}, {"type", "codex"}, {"auto", true}});
  EXPECT_EQ(get(pick), (AiPickOutcome{By::by_default, "codex"}));
  // Without asking, the signed-in default stands.
  set_settings({{"ai_picker", "never"}});
  auto quiet = start_pick();
  EXPECT_EQ(get(quiet), (AiPickOutcome{By::by_default, "codex"}));
}

TEST_F(PickerTest, PickStepRecordsWhoChose) {
  set_settings({{"ai_picker", "never"}});
  auto step = [&](const std::string& job, const json& request) {
    ai_job_open(jobs_, delivery_.clock(), job, request);
    auto f = boost::asio::co_spawn(base::task_executor(),
                                   run_prompt_pick_step(delivery_, shell_, job, request.value("prompt", ""), request),
                                   boost::asio::use_future);
    return get(f);
  };

  const auto picked = step("j-default", {{"prompt", "hi"}, {"new", true}, {"background", true}});
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, "claude");
  const json job = ai_threads_backend_job(jobs_, "j-default").value();
  EXPECT_EQ(job["picked_by"], "default");
  EXPECT_EQ(job["type"], "claude");
  EXPECT_EQ(job["state"], "picked");
  EXPECT_TRUE(job.contains("picking_ms"));
  auto toasts = shell_->calls_of("emit");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].event, "td-toast");
  EXPECT_EQ(toasts[0].payload["message"], "Sending to Claude Code (your default)");

  // A named kind is the caller's, exactly as given; no picker, no toast.
  const auto named = step("j-caller", {{"prompt", "hi"}, {"new", true}, {"type", "Codex"}});
  EXPECT_EQ(named.value(), "Codex");
  EXPECT_EQ(ai_threads_backend_job(jobs_, "j-caller").value()["picked_by"], "caller");
  EXPECT_FALSE(ai_threads_backend_job(jobs_, "j-caller").value().contains("picking_ms"));
  EXPECT_EQ(shell_->calls_of("emit").size(), 1u);
}

TEST_F(PickerTest, PickStepAsksWithAPreviewAndEndsTheRunOnCancel) {
  shell_->add_window("td");
  std::string prompt;
  for (int i = 0; i < 150; ++i) prompt += "é";
  const json request = {{"prompt", prompt}, {"new", true}, {"type", ""}, {"tags", {"x", "app:a", "app:b"}},
                        {"prefer", "kimi"}};
  ai_job_open(jobs_, delivery_.clock(), "j-ask", request);
  auto f = boost::asio::co_spawn(base::task_executor(), run_prompt_pick_step(delivery_, shell_, "j-ask", prompt, request),
                                 boost::asio::use_future);
  wait_awaited("pick-1");
  EXPECT_EQ(ai_threads_backend_job(jobs_, "j-ask").value()["state"], "picking");
  const auto asked = shell_->calls_of("emit_to").at(0).payload;
  EXPECT_EQ(asked["source"], "run-prompt");
  EXPECT_EQ(asked["preview"], prompt.substr(0, 280));  // 140 two-byte characters
  EXPECT_EQ(asked["app"], "app:a");
  EXPECT_EQ(asked["default"], "kimi");
  post_pick({{"id", "pick-1"}, {"cancelled", true}});
  const auto ended = get(f);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error()["ok"], false);
  EXPECT_EQ(ended.error()["cancelled"], true);
  EXPECT_EQ(ended.error()["error"], "the user cancelled the AI picker; nothing was opened or delivered");
  EXPECT_FALSE(ended.error()["_hints"].contains("related"));
  EXPECT_EQ(ai_threads_backend_job(jobs_, "j-ask").value()["state"], "cancelled");
  EXPECT_TRUE(shell_->calls_of("emit").empty());  // no toast
}

TEST_F(PickerTest, TheUsersPickIsAnnounced) {
  shell_->add_window("td");
  ai_job_open(jobs_, delivery_.clock(), "j-user", {{"prompt", "x"}});
  auto f = boost::asio::co_spawn(base::task_executor(),
                                 run_prompt_pick_step(delivery_, shell_, "j-user", "x", {{"prompt", "x"}, {"new", true}}),
                                 boost::asio::use_future);
  wait_awaited("pick-1");
  post_pick({{"id", "pick-1"}, {"type", "kimi"}});
  EXPECT_EQ(get(f).value(), "kimi");
  EXPECT_EQ(ai_threads_backend_job(jobs_, "j-user").value()["picked_by"], "user");
  const auto toasts = shell_->calls_of("emit");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].payload, json({{"duration", 3500}, {"message", "Sending to Kimi"}, {"type", "info"}}));
}

}  // namespace
}  // namespace td::ai
