// Answering an agent's question card: the refusals over real HTTP with no editor, and the whole
// answer in a real web view on the chat page fixture (tests/fixtures/ai/cards), with recorded
// censuses naming which web view holds the thread.

#include "ai/inject/card_answers.h"
#include "support/job_tables.h"

#include <deque>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/inject/question_cards.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/question_answers.h"
#include "base/port_config.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "fixture_pages.h"
#include "net/loopback_test_support.h"
#include "support/requirement.h"
#include "support/test_clock.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;
using namespace std::chrono_literals;

// Wraps the rows in one group of a successful census, `{"ok":true,"groups":[{"threads":[...]}]}`,
// so each test states only the rows it cares about.
json census_of(json threads) { return {{"ok", true}, {"groups", json::array({{{"threads", std::move(threads)}}})}}; }

// Without a `dom` the key is left out altogether, not stored as null. These tests use such a row
// for a tab that is open but whose chat has no web view yet.
json claude_row(std::string tid, std::string sid, std::string label, json dom = nullptr) {
  json row{{"tid", std::move(tid)}, {"sid", std::move(sid)}, {"label", std::move(label)}, {"type", "claude"}};
  if (!dom.is_null()) row["dom"] = std::move(dom);
  return row;
}

// Recorded censuses, answered in turn (the last one again once they run out); counts the calls.
struct RecordedCensuses {
  std::deque<json> queue;
  // JSON null until a test sets it or queues something, so a test that records nothing hands the
  // answering a census with neither `ok` nor `groups`.
  json last;
  int calls = 0;
};
CensusRun recorded_census(std::shared_ptr<RecordedCensuses> recorded) {
  // The closure shares ownership of the record, so a test can still change `queue`, `last` and
  // `calls` through its own pointer after CardAnswers has taken the CensusRun.
  return CensusRun{.run = [recorded](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
    ++recorded->calls;
    if (!recorded->queue.empty()) {
      // Copied before the pop, which is what makes the final entry repeat: with A and B queued,
      // the calls give A, B, B and so on.
      recorded->last = recorded->queue.front();
      recorded->queue.pop_front();
    }
    co_return recorded->last;
  }};
}

TEST(CardThreadTest, TheLastRowNamingTheSidOrTidGivesTheWebView) {
  // S1 stands on two rows so that the order of rows decides. S2 has a numeric web view id, and the
  // fresh row has an empty sid and no `dom`.
  const json census = census_of({claude_row("g0t0", "S1", "First", {{"webview_id", "W0"}}),
                                 claude_row("g0t1", "S2", "Second", {{"webview_id", 7}}),
                                 claude_row("g1t0", "S1", "Again", {{"webview_id", "W2"}}),
                                 claude_row("g1t1", "", "Fresh")});
  struct Case {
    const char* name;
    std::optional<std::string> sid, tid;
    bool matched;
    const char* tid_found;
    const char* label;
    const char* webview;
  };
  // A row matches on either name, and a later match replaces an earlier one: S2 with g0t0 fits
  // both of the first two rows and ends on g0t1. The web view id is taken from that same row, so
  // it comes back empty there and does not fall back to W0 from the earlier match.
  const Case cases[] = {
      {"sid on two rows: the last", "S1", std::nullopt, true, "g1t0", "Again", "W2"},
      {"tid", std::nullopt, "g0t0", true, "g0t0", "First", "W0"},
      {"sid or tid: the later row", "S2", "g0t0", true, "g0t1", "Second", ""},
      {"a web view id that is no text", "S2", std::nullopt, true, "g0t1", "Second", ""},
      {"no dom", std::nullopt, "g1t1", true, "g1t1", "Fresh", ""},
      {"unknown", "S9", "g9t9", false, "", "", ""},
      {"an empty sid names no fresh row", "", std::nullopt, false, "", "", ""},
  };
  for (const Case& c : cases) {
    const CardThread thread = card_thread_in(census, c.sid, c.tid);
    EXPECT_EQ(thread.matched, c.matched) << c.name;
    EXPECT_EQ(thread.tid, c.tid_found) << c.name;
    EXPECT_EQ(thread.label, c.label) << c.name;
    EXPECT_EQ(thread.webview_id, c.webview) << c.name;
  }
  // A refused census has no `groups` at all; the lookup has to report no match rather than fail on
  // the absent key.
  EXPECT_FALSE(card_thread_in(json{{"ok", false}, {"error", "refused"}}, "S1", "g0t0").matched);
}

TEST(CardThreadTest, CandidatesAreTheJsonAnswersOfTheNamedWebView) {
  // Answers 1 and 3 are empty or not JSON and drop out whatever web view is asked for. Answer 5 is
  // JSON without an address, so it can stay only while no web view is named.
  const std::vector<webview::ContextAnswer> read = {
      {1, ""}, {2, R"({"href":"https://x/index.html?id=W1&a=1","headers":[]})"}, {3, "not json"},
      {4, R"({"href":"https://x/index.html?id=W2","headers":[]})"}, {5, R"({"headers":[]})"}};
  // An empty web view id means no filter: 2, 4 and 5 remain, in the order they were read.
  const auto all = card_candidates(read, "");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, 2);
  EXPECT_EQ(all[2].first, 5);
  // With an id given, the address has to carry it. Only answer 4 holds W2, and answer 5, having no
  // address, cannot be tied to a web view.
  const auto named = card_candidates(read, "W2");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].first, 4);
  EXPECT_TRUE(card_candidates(read, "W3").empty());
}

// Sends bodies through the HTTP route to a CardAnswers built on test parts. The members it is
// built from are declared before `answers_`, since they must exist when it is constructed and
// outlive it on destruction.
class AnswerRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { install_answer_routes(answers_); }
  // A refusal is still a status 200; whether the answer succeeded is told by `ok` in the body.
  json post(const std::string& body) {
    const test::Reply reply = harness_.post("/ai-threads/answer", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  test::TestClock clock_;
  // The censuses the answer reads, as each test records them.
  std::shared_ptr<RecordedCensuses> recorded_ = std::make_shared<RecordedCensuses>();
  // The test's own prompt jobs, the ones a card named by its job is found by.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  CardAnswers answers_{{.clock = clock_,
                        .jobs = jobs_,
                        .frames = test::installed_frame_bus(),
                        .extension = process_extension_client(),
                        .census = recorded_census(recorded_)}};
  test::DispatchHarness harness_;
};

TEST_F(AnswerRouteTest, NothingToAnswerTouchesNothing) {
  const auto& recorded = recorded_;
  // The first four bodies use known field names without a usable value: a boolean option, a list
  // of null and an object, an entry that names a question but no pick, and a string where a list
  // belongs. The last two are not JSON and get the same refusal, not a parse error of their own.
  for (const char* body : {R"({"option":true})", R"({"options":[null,{}],"sid":"abc"})", R"({"answers":[{"question":"A"}]})",
                           R"({"other":null,"options":"yes"})", "not json", ""}) {
    EXPECT_EQ(post(body), json({{"ok", false}, {"error", kSayWhatToAnswer}})) << body;
  }
  // The refusal comes before the census is read, so a body with no answer in it costs no look at
  // the editor.
  EXPECT_EQ(recorded->calls, 0);
}

TEST_F(AnswerRouteTest, ANamedThreadWithoutAnOpenTabAnswersNothing) {
  // No editor: the census is refused and no tab carries the thread.
  const json answer = post(R"({"option":"yes","sid":"abc"})");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "no open tab with a loaded conversation for abc: nothing was answered");
  EXPECT_EQ(answer["_hints"]["note"],
            "Focus the thread first (POST /ai-threads/focus) so its webview loads, or omit sid/tid when only one "
            "question is showing.");
  // A sid that is not text counts as not given, so the thread is named by its tid in the error.
  EXPECT_EQ(post(R"({"options":[1],"tid":"g2t3","sid":7})")["error"],
            "no open tab with a loaded conversation for g2t3: nothing was answered");
}

TEST_F(AnswerRouteTest, AJobSuppliesOnlyWhatTheCallerLeftOut) {
  ai_job_open(jobs_, clock_, "J1", json::object());
  ai_threads_job_patch(jobs_, "J1", {{"sid", "S-job"}, {"tid", "g0t4"}});
  ai_job_open(jobs_, clock_, "J2", json::object());
  // An empty sid in the job must not hide its tid; a freshly started thread can be known by its
  // tab alone.
  ai_threads_job_patch(jobs_, "J2", {{"sid", ""}, {"tid", "g0t5"}});
  const auto& recorded = recorded_;
  // A good census without rows makes every case end in the same refusal, whose text then shows
  // which name was chosen.
  recorded->last = census_of(json::array());
  struct Case {
    const char* body;
    const char* named;
  };
  // J1 holds both a sid and a tid, and the sid names the thread. A sid from the caller wins over
  // the job's. J2's sid is empty, so its tid g0t5 is used.
  const Case cases[] = {
      {R"({"option":"yes","job":"J1"})", "S-job"},
      {R"({"option":"yes","job":"J1","sid":"S-own"})", "S-own"},
      {R"({"option":"yes","job":"J2"})", "g0t5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post(c.body)["error"],
              fmt::format("no open tab with a loaded conversation for {}: nothing was answered", c.named))
        << c.body;
  }
  // One census for each case: no row matched, so there was no tab to bring forward and no reason
  // for a second look.
  EXPECT_EQ(recorded->calls, 3);
}

// The whole answer in a real web view.
class CardAnswerPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves `window_` null when no shell can start; SetUp then reports the missing display for
    // each test.
    if (window_ || !test::start_shell()) return;
    // The filler waits between its clicks; the bus's test clock would cut its promise short.
    saved_timing_ = new webview::FrameBusOptions(test::frame_bus_host().options());
    // Changes a copy, so the saved options stay as they were for TearDownTestSuite to put back on
    // the bus that other suites share.
    webview::FrameBusOptions timing = *saved_timing_;
    timing.settle = std::chrono::milliseconds(30'000);
    test::frame_bus_host().set_options(timing);
    const test::FixturePages pages = test::open_fixture_pages(
        {{"/", test::ai_fixture("cards/card.html")}, {"/plain.html", test::ai_fixture("cards/plain.html")}},
        {.label = "td-card-answers", .inner_size = {900, 700}, .as_code_server = false});
    server_ = pages.server;
    window_ = pages.window;
    // Two pages have to load: the chat page and its inner frame, plain.html. Both addresses begin
    // with page_url().
    if (window_) test::wait_pages_loaded([](const std::string& url) { return url.starts_with(page_url()); }, 2);
  }
  static void TearDownTestSuite() {
    if (saved_timing_) test::frame_bus_host().set_options(*saved_timing_);
  }
  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    test::test_dir();
    // Only the editor's frames are read: this page stands in for the editor while the test runs.
    saved_ports_ = base::get_runtime_ports();
    base::PortConfig ports = saved_ports_;
    ports.code_server = server_->port();
    base::set_runtime_ports(ports);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a SetUp that skipped or failed, so a run without a
    // window must not reach for the page here.
    if (window_) {
      // Other suites read every frame of the process: no card of these tests stays behind.
      in_frames("(function(){var c=document.querySelectorAll('[data-second-card]');for(var i=0;i<c.length;i++)"
                "c[i].remove();return 'ok';})()");
      // Clearing `data-submitted` matters as much as clearing the card: otherwise submitted()
      // would show the next test an earlier answer.
      in_page("(function(){var r=document.getElementById('root');r.innerHTML='';"
              "r.removeAttribute('data-submitted');return 'ok';})()");
    }
    // Put back last, because the cleaning scripts above reach the page only while the editor port
    // is the page server's.
    if (window_) base::set_runtime_ports(saved_ports_);
  }

  static std::string page_url() { return fmt::format("http://127.0.0.1:{}/", server_->port()); }
  // The web view id a census would give the chat page: its address holds it.
  static std::string page_webview_id() { return fmt::format("127.0.0.1:{}", server_->port()); }

  static std::vector<webview::FrameEval> in_frames(const std::string& script) {
    return run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5));
  }
  // Takes the answer whose address is exactly the chat page's, which leaves out the inner frame. A
  // round may bring no such answer, so it asks up to five times. The script runs in every frame
  // read and may run again, so it must bear repeating.
  static std::optional<std::string> in_page(const std::string& script) {
    for (int round = 0; round < 5; ++round) {
      for (auto& answer : in_frames(script)) {
        if (answer.url == page_url()) return answer.value;
      }
    }
    return std::nullopt;
  }
  // The card's JSON is pasted into the script as an object literal and handed to the page through
  // `data-card`. The wait is for the page to draw it. A failed ASSERT leaves only this helper, not
  // the calling test.
  static void show_card(const json& card) {
    ASSERT_TRUE(in_page("(function(c){document.getElementById('root').setAttribute('data-card',JSON.stringify(c));"
                        "return 'set';})(" + card.dump() + ")"));
    ASSERT_TRUE(test::pump_until([&] { return in_page("document.querySelector('[class*=\"questionBlock_\"]')?'yes':'no'") == "yes"; }));
  }
  static bool card_showing() { return in_page("document.querySelector('[class*=\"questionBlock_\"]')?'yes':'no'") == "yes"; }
  // Gives null when nothing was submitted or the page did not reply. Text that is not JSON gives a
  // discarded value instead of an exception, so a comparison fails in the test itself.
  static json submitted() {
    const auto text = in_page("document.getElementById('root').getAttribute('data-submitted') || ''");
    return text && !text->empty() ? json::parse(*text, nullptr, false) : json(nullptr);
  }
  // Calls the answering directly, without the HTTP route.
  json answer(const json& body) { return answer_of(run_async(answers_.answer(body))); }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
  static inline webview::FrameBusOptions* saved_timing_ = nullptr;
  base::PortConfig saved_ports_;
  // The pause after bringing a tab forward passes at once, having moved this clock on.
  test::TestClock clock_;
  // The censuses the answer reads, as each test records them.
  std::shared_ptr<RecordedCensuses> recorded_ = std::make_shared<RecordedCensuses>();
  // The test's own prompt jobs, the ones a card named by its job is found by.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  CardAnswers answers_{{.clock = clock_,
                        .jobs = jobs_,
                        .frames = test::host_frame_bus(),
                        .extension = process_extension_client(),
                        .census = recorded_census(recorded_)}};
};

// The order of the options matters: numbers count from zero, so option 1 is "No, stop".
const json kProceed = json::parse(R"({"questions":[{"header":"Proceed","text":"Shall I go on?","options":["Yes","No, stop"]}]})");

TEST_F(CardAnswerPageTest, TheOneCardShowingIsAnsweredAndSubmitted) {
  show_card(kProceed);
  const json answered = answer({{"option", "yes"}});
  EXPECT_EQ(answered["ok"], true) << answered.dump();
  // The reply counts questions from 1 and gives the option's own text, "Yes", for the caller's
  // "yes". Free text that was not given is null here, while the page itself submits an empty
  // string.
  EXPECT_EQ(answered["answered"], json::parse(R"([{"question":1,"header":null,"picked":["Yes"],"other":null}])"));
  EXPECT_EQ(answered["question"], json({{"href", page_url()},
                                        {"headers", json::array()},
                                        {"question", "Shall I go on?"},
                                        {"options", {"Yes", "No, stop"}}}));
  // The caller named no thread, so the reply does not claim one.
  EXPECT_FALSE(answered.contains("sid"));
  EXPECT_EQ(submitted(), json::parse(R"([{"picked":["Yes"],"other":""}])"));
  EXPECT_FALSE(card_showing());
  // The keys stand in alphabetical order because nlohmann's json sorts them when it is written
  // out.
  EXPECT_NE(test::log_text().find(R"([ai-threads] answer: ok=true [{"header":null,"other":null,"picked":["Yes"],"question":1}])"), std::string::npos);
}

TEST_F(CardAnswerPageTest, ANamedThreadIsAnsweredOnlyInItsOwnWebView) {
  const auto& recorded = recorded_;
  // Both rows have a web view id, so neither thread counts as unloaded; only S-card's id occurs in
  // the address of the page with the card.
  recorded->last = census_of({claude_row("g0t0", "S-card", "Ask", {{"webview_id", page_webview_id()}}),
                              claude_row("g0t1", "S-other", "Other", {{"webview_id", "elsewhere"}})});
  show_card(kProceed);
  // S-other has a web view but no card in it. That gives a different error from a tab that is not
  // loaded, and the card showing elsewhere must not be used in its place.
  const json other = answer({{"option", 1}, {"sid", "S-other"}});
  EXPECT_EQ(other, json({{"ok", false},
                         {"error", "no Claude question is showing in that thread: nothing was answered"},
                         {"showing", json::array()}}));
  EXPECT_TRUE(card_showing());
  const json mine = answer({{"option", 1}, {"sid", "S-card"}});
  EXPECT_EQ(mine["ok"], true) << mine.dump();
  EXPECT_EQ(mine["sid"], "S-card");
  EXPECT_EQ(mine["answered"][0]["picked"], json({"No, stop"}));
  EXPECT_FALSE(card_showing());
}

TEST_F(CardAnswerPageTest, ATabWhoseChatIsNotLoadedIsBroughtForwardOnce) {
  const auto& recorded = recorded_;
  // The first census matches the tab without a web view, which triggers bringing it forward; the
  // second has the id, so the answer can go on.
  recorded->queue = {census_of({claude_row("g1t2", "S-late", "Late")}),
                     census_of({claude_row("g1t2", "S-late", "Late", {{"webview_id", page_webview_id()}})})};
  show_card(kProceed);
  const base::TimePoint before = clock_.now();
  const json answered = answer({{"tid", "g1t2"}, {"option", "no"}});
  EXPECT_EQ(answered["ok"], true) << answered.dump();
  EXPECT_EQ(recorded->calls, 2);
  // The one pause between the two censuses, on the answering's clock.
  EXPECT_EQ(clock_.now() - before, 2500ms);
  EXPECT_NE(test::log_text().find("[ai-threads] answer: g1t2 is open but not rendered; bringing its tab forward first"),
            std::string::npos);

  // Still not loaded after the second census: nothing is answered.
  recorded->queue = {census_of({claude_row("g1t2", "S-late", "Late")})};
  recorded->calls = 0;
  show_card(kProceed);
  EXPECT_EQ(answer({{"sid", "S-late"}, {"option", "no"}})["error"],
            "no open tab with a loaded conversation for S-late: nothing was answered");
  // Two and no more: the tab is brought forward once, and the attempt then ends in a refusal
  // instead of a loop.
  EXPECT_EQ(recorded->calls, 2);
  EXPECT_TRUE(card_showing());
}

TEST_F(CardAnswerPageTest, TwoCardsInDifferentThreadsAreLeftAlone) {
  show_card(kProceed);
  // A second card in the page's inner frame.
  for (const auto& frame : in_frames(
           "(function(){if(!/plain\\.html$/.test(location.href))return '';var d=document.createElement('div');"
           "d.setAttribute('data-second-card','');d.className='permissionRequestContainer_k3';"
           "d.innerHTML='<div class=\"questionBlock_q7\"><div class=\"questionTextLarge_x2\">Other?</div></div>';"
           "document.body.appendChild(d);return 'shown';})()")) {
    (void)frame;
  }
  const json refused = answer({{"option", "yes"}});
  EXPECT_EQ(refused["error"],
            "2 questions are showing in different threads: pass sid (or tid, or job) to say which one; nothing was "
            "answered")
      << refused.dump();
  // Both cards are listed, so the caller can see what there is to choose from.
  ASSERT_EQ(refused["showing"].size(), 2u);
  EXPECT_TRUE(card_showing());
  // Refusing has to leave the page untouched: the first card still shows and nothing was
  // submitted, although "yes" would have fitted it.
  EXPECT_TRUE(submitted().is_null());
}

}  // namespace
}  // namespace td::ai
