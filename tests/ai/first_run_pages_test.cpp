// The first-run page passes: their page scripts in a real web view on an agent panel fixture
// (tests/fixtures/ai/first-run) whose content each test sets, and the passes' rounds over scripted
// collections with a shortened second.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/threads/first_run_passes.h"
#include "ai/threads/new_threads.h"
#include "base/appdata_fixture.h"
#include "base/tasks.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"
#include "delivery_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::run_async;

// One window and one page server serve the whole suite, so each test must call show() before it
// runs a script. What a test leaves on the document element would otherwise reach the next test,
// because replacing the content of root does not touch attributes there.
class FirstRunScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving early keeps window_ null, which is what SetUp() looks at to report the missing
    // display.
    if (window_ || !test::start_shell()) return;
    // With as_code_server off and the control port left alone, the runtime ports stay as they
    // were. These tests pick out their frame by address and do not need the engine's own frame
    // discovery.
    const test::FixturePages pages = test::open_fixture_pages({{"/", test::ai_fixture("first-run/panel.html")}},
                                                              {.label = "td-first-run", .inner_size = {900, 600},
                                                               .as_code_server = false});
    server_ = pages.server;
    window_ = pages.window;
    // A new web view answers from about:blank at first, so a script run before this wait could
    // miss the fixture page.
    if (window_) test::wait_pages_loaded(is_ours, 1);
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  // Reads the port through server_, so it may be called only once the server has been opened.
  static std::string page_url() { return fmt::format("http://127.0.0.1:{}/", server_->port()); }
  static bool is_ours(const std::string& url) { return url.starts_with(page_url()); }

  // Evaluates the script in the frames the bus reaches and keeps the answer whose address equals
  // the page's exactly. It tries up to five times, going round again only when no such frame
  // answered, and nullopt means none ever did.
  static std::optional<std::string> in_page(const std::string& script) {
    for (int round = 0; round < 5; ++round) {
      for (auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
        if (answer.url == page_url()) return answer.value;
      }
    }
    return std::nullopt;
  }
  // Shows the panel content (the HTML is the test's own) and forgets earlier clicks and presses.
  static void show(const std::string& html) {
    // Dumping the HTML as JSON turns it into a quoted JavaScript string, so quotes and line breaks
    // in a test's markup cannot end the script early. The attributes are cleared in the same
    // evaluation, so no script sees new content with an old press mark.
    const std::string script = "(function(h){document.getElementById('root').innerHTML=h;"
                               "document.documentElement.removeAttribute('data-clicks');"
                               "document.documentElement.removeAttribute('data-td-cx-press');return 'set';})(" +
                               json(html).dump() + ")";
    // A failed ASSERT leaves only this helper: the test goes on, and its later expectations run
    // against the old content.
    ASSERT_EQ(in_page(script), "set");
  }
  // Never throws: no answering frame gives a null value and text that is not JSON gives a
  // discarded one. Neither equals the objects the tests expect, so both show up as plain
  // mismatches.
  static json answer_of(std::string_view script) {
    const auto value = in_page(std::string(script));
    return value ? json::parse(*value, nullptr, false) : json();
  }
  // A missing attribute reads as an empty array, while a frame that did not answer reads as null.
  // A lost page therefore cannot pass for "nothing was clicked".
  static json clicks() { return json::parse(in_page("document.documentElement.getAttribute('data-clicks')||'[]'").value_or("null"), nullptr, false); }

  // Pointers shared by the suite's tests. The window is destroyed at the suite's end by
  // FixtureWindowsCloser, which holds the same pointer, so there is no teardown here.
  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(FirstRunScriptsTest, CodexPressesTheLastVisibleNextOrContinueThenSettles) {
  // Five buttons, two candidates: "off" is disabled, "hidden" is not displayed and "skip" has
  // another label. Of "next" and "cont" the later one wins, and its label matches despite the
  // lower case and the spaces around it.
  show("<p>Codex in your IDE</p>"
       "<button id='next'>Next</button><button id='cont'>  continue </button>"
       "<button id='off' disabled>Next</button><button id='hidden' style='display:none'>Next</button>"
       "<button id='skip'>Skip</button>");
  EXPECT_EQ(answer_of(codex_first_run_script()), json({{"codex_first_run", true}, {"clicked", true}, {"label", "continue"}}));
  EXPECT_EQ(clicks(), json::array({"cont"}));
  // The same page within 2.5 s of the press is left to settle.
  EXPECT_EQ(answer_of(codex_first_run_script()),
            json({{"codex_first_run", true}, {"clicked", false}, {"settling", true}}));
  EXPECT_EQ(clicks(), json::array({"cont"}));

  // The page still counts as first-run by its text, but Back is not a button to press. The answer
  // has no settling key because show() removed the mark of the earlier press.
  show("<p>Decide how much autonomy you want to grant</p><button id='back'>Back</button>");
  EXPECT_EQ(answer_of(codex_first_run_script()), json({{"codex_first_run", true}, {"clicked", false}}));
  // A visible Next alone is not enough: without the first-run text the script reports false and
  // leaves the button alone, as the empty click list below confirms.
  show("<p>Welcome to the chat</p><button id='next'>Next</button>");
  EXPECT_EQ(answer_of(codex_first_run_script()), json({{"codex_first_run", false}}));
  EXPECT_EQ(clicks(), json::array());
}

TEST_F(FirstRunScriptsTest, AntigravitySwitchesEveryBoxOffBeforeContinue) {
  // Three boxes, two of them on: a real checkbox and a switch that flips only through its own
  // click handler. Pressing the third would turn sharing on, so it has to stay untouched.
  const std::string notice = "<p>One last thing before getting started</p>"
                             "<input type='checkbox' id='usage' checked>"
                             "<div role='switch' id='share' aria-checked='true' "
                             "onclick=\"this.setAttribute('aria-checked','false')\">share</div>"
                             "<input type='checkbox' id='off'>"
                             "<button id='first'>Continue</button><button id='last'>Continue</button>";
  show(notice);
  EXPECT_EQ(answer_of(antigravity_first_run_script()),
            json({{"ag_first_run", true}, {"clicked", true}, {"unchecked", 2}, {"label", "Continue"}}));
  // The order is the point: both boxes are pressed before Continue, and of the two Continue
  // buttons only the last.
  EXPECT_EQ(clicks(), json::array({"usage", "share", "last"}));
  EXPECT_EQ(in_page("String(document.getElementById('usage').checked)"), "false");

  // A switch that stays on keeps Continue unpressed; only the disabled property holds a box back,
  // not aria-disabled.
  show("<p>One last thing before getting started</p>"
       "<div role='switch' id='stuck' aria-checked='true' aria-disabled='true'>stuck</div>"
       "<button id='go'>Continue</button>");
  // The stuck switch has no click handler, so it is pressed and stays on. It counts in both
  // fields: unchecked is the number of boxes pressed, still_on the number that did not go off.
  EXPECT_EQ(answer_of(antigravity_first_run_script()),
            json({{"ag_first_run", true}, {"clicked", false}, {"unchecked", 1}, {"still_on", 1}}));
  EXPECT_EQ(clicks(), json::array({"stuck"}));

  // With no box to turn off, unchecked is 0 and still_on is absent. The disabled Continue is not
  // pressed, though the page is recognised.
  show("<p>One last thing before getting started</p><button id='go' disabled>Continue</button>");
  EXPECT_EQ(answer_of(antigravity_first_run_script()), json({{"ag_first_run", true}, {"clicked", false}, {"unchecked", 0}}));
  show("<p>Agent manager</p><button id='go'>Continue</button>");
  EXPECT_EQ(answer_of(antigravity_first_run_script()), json({{"ag_first_run", false}}));
}

// ---- the passes' rounds --------------------------------------------------------------------

// Collections answered in turn (the last one stays), counted.
class Collections {
 public:
  // Needs at least one round, since next() reads the front without checking. A round may itself be
  // empty, which stands for a collection in which no frame answered.
  explicit Collections(std::vector<std::vector<json>> rounds) : rounds_(rounds.begin(), rounds.end()) {}
  // Returns a copy, because the last round stays in the queue and is handed out again. The lock is
  // needed as the passes run on the task executor while the test thread reads the count.
  std::vector<json> next() {
    std::lock_guard lock(mutex_);
    ++count_;
    auto front = rounds_.front();
    if (rounds_.size() > 1) rounds_.pop_front();
    return front;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::vector<json>> rounds_;
  int count_ = 0;
};

// The passes on the machine's clock (their budgets in units of 20 ms), collecting what the test
// hands them instead of the editor's frames; forget() starts from a fresh owner, which has seen no
// Codex walk through.
class FirstRunPassTest : public test::AppDataTest {
 protected:
  // Replaces the script of the existing owner, so what that owner remembers carries over. The
  // returned object counts only collections made from this script, starting at zero.
  std::shared_ptr<Collections> collect(std::vector<std::vector<json>> rounds) {
    auto collections = std::make_shared<Collections>(std::move(rounds));
    std::lock_guard lock(current_->mutex);
    current_->collections = collections;
    return collections;
  }
  void forget() { threads_ = make_threads(); }

  // Shared by the fixture and the collect function inside NewThreads, so a test can change the
  // script without building a new owner.
  struct Current {
    std::mutex mutex;
    std::shared_ptr<Collections> collections;
  };
  std::unique_ptr<NewThreads> make_threads() {
    // The string argument is ignored, so the answers depend only on the script the test set.
    // Captures of a coroutine lambda live in the closure and not in the coroutine's frame, so the
    // closure must outlive every call still running.
    auto collect = [current = current_](std::string) -> boost::asio::awaitable<std::vector<json>> {
      std::shared_ptr<Collections> collections;
      {
        // Only the pointer is copied under this lock. The copy keeps the old script alive if
        // collect() swaps it meanwhile.
        std::lock_guard lock(current->mutex);
        collections = current->collections;
      }
      co_return collections ? collections->next() : std::vector<json>{};
    };
    return std::make_unique<NewThreads>(
        NewThreads::Boundaries{.clock = base::system_clock(), .first_run_collect = std::move(collect), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()},
        NewThreads::Options{.first_run = FirstRunOptions{.second = 20ms, .codex_cycle = 24ms, .antigravity_cycle = 30ms}});
  }
  // The order of these members matters: make_threads() reads current_ and machine_delivery_, and
  // the delivery is built from its stores. Destruction runs backwards, so the owner goes before
  // what it uses.
  std::shared_ptr<Current> current_ = std::make_shared<Current>();
  // What the roads type through: the fixture's own, on the machine's clock.
  // The delivery's own job table and thread cache.
  test::DeliveryStores machine_delivery_stores_;
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::installed_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = machine_delivery_stores_.jobs, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = machine_delivery_stores_.thread_cache, .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  std::unique_ptr<NewThreads> threads_ = make_threads();
};

const json kPressed = {{"codex_first_run", true}, {"clicked", true}, {"label", "Next"}};
const json kSettling = {{"codex_first_run", true}, {"clicked", false}, {"settling", true}};
const json kElsewhere = {{"codex_first_run", false}};

TEST_F(FirstRunPassTest, ACodexWalkIsPressedThroughAndRemembered) {
  // Worked through, the rounds add 1, 0, 1, 1 and 0 presses. Two frames pressing in the third
  // round still add one.
  const auto rounds = collect({{kElsewhere, kPressed}, {kSettling}, {kPressed, kPressed}, {kPressed}, {kElsewhere}});
  EXPECT_EQ(run_async(codex_first_run_pass(*threads_, 40)), 3u);  // at most one press counted per collection
  EXPECT_NE(log_text().find("[codex] first-run page: pressed \"Next\" for the user"), std::string::npos);
  const int used = rounds->count();
  // The unchanged count shows that a remembered walk makes the pass return before it collects even
  // once.
  EXPECT_EQ(run_async(codex_first_run_pass(*threads_, 40)), 0u);
  EXPECT_EQ(rounds->count(), used);
}

TEST_F(FirstRunPassTest, AShortCodexPassStretchesAfterAPressAndAnEmptyOneIsNotRemembered) {
  // The budget of 3 is 60 ms, and at 24 ms a cycle the empty fourth round comes at about 72 ms.
  // The pass has to outlast its budget after the press to see the page gone.
  collect({{kPressed}, {kSettling}, {kSettling}, {}});
  EXPECT_EQ(run_async(codex_first_run_pass(*threads_, 3)), 1u);
  // Gone for 4 seconds after the press: the walk is over.
  auto rounds = collect({{}});
  EXPECT_EQ(run_async(codex_first_run_pass(*threads_, 3)), 0u);
  EXPECT_EQ(rounds->count(), 0);

  // The first owner already remembers the walk, so a fresh one is needed to see a pass that finds
  // nothing.
  forget();
  rounds = collect({{kElsewhere}});
  EXPECT_EQ(run_async(codex_first_run_pass(*threads_, 3)), 0u);
  EXPECT_GT(rounds->count(), 0);
  const int short_rounds = rounds->count();
  // A short pass that saw nothing leaves later passes looking; a long one does not.
  EXPECT_EQ(run_async(codex_first_run_pass(*threads_, 30)), 0u);
  EXPECT_GT(rounds->count(), short_rounds);
  const int long_rounds = rounds->count();
  EXPECT_EQ(run_async(codex_first_run_pass(*threads_, 30)), 0u);
  EXPECT_EQ(rounds->count(), long_rounds);
}

TEST_F(FirstRunPassTest, ASecondCodexPassWhileOneRunsPressesNothing) {
  const auto rounds = collect({{kSettling}});
  // Spawned without waiting, so the two passes overlap. Waiting for the first collection proves
  // this pass is under way; otherwise the second could get in first. Its page settles throughout,
  // so it never presses and uses its 200 ms budget.
  auto first = boost::asio::co_spawn(base::task_executor(), codex_first_run_pass(*threads_, 10), boost::asio::use_future);
  while (rounds->count() == 0) std::this_thread::sleep_for(1ms);
  const int seen = rounds->count();
  EXPECT_EQ(run_async(codex_first_run_pass(*threads_, 40)), 0u);
  // Waits for the background pass, which works on *threads_ and must end before the fixture goes.
  EXPECT_EQ(first.get(), 0u);
  EXPECT_GT(rounds->count(), seen);  // only the first pass went on collecting
  // The busy flag went with the first pass.
  collect({{kPressed}, {}});
  // One press also shows that the first pass, which saw the page but pressed nothing, did not mark
  // the walk as done.
  EXPECT_EQ(run_async(codex_first_run_pass(*threads_, 3)), 1u);
}

TEST_F(FirstRunPassTest, TwoAntigravityNoticesAreBothPassed) {
  const json pressed = {{"ag_first_run", true}, {"clicked", true}, {"unchecked", 2}, {"label", "Continue"}};
  const json stuck = {{"ag_first_run", true}, {"clicked", false}, {"unchecked", 1}, {"still_on", 1}};
  // Unlike the Codex pass, each pressing frame counts, so the second round adds 2 and the stuck
  // one nothing. The third round, without a notice, ends the pass after exactly three collections,
  // long before the 900 ms budget is spent.
  const auto rounds = collect({{stuck}, {pressed, pressed}, {{{"ag_first_run", false}}}});
  EXPECT_EQ(run_async(antigravity_first_run_pass(*threads_, 45)), 2u);
  EXPECT_EQ(rounds->count(), 3);
  const std::string log = log_text();
  EXPECT_NE(log.find("[antigravity] first-run notice: turned off 2 data-sharing box(es)"), std::string::npos);
  EXPECT_NE(log.find("[antigravity] first-run notice: pressed Continue for the user (data sharing off)"), std::string::npos);
  // No notice at all: the whole budget.
  const auto idle = collect({{}});
  EXPECT_EQ(run_async(antigravity_first_run_pass(*threads_, 2)), 0u);
  EXPECT_GE(idle->count(), 1);
}

}  // namespace
}  // namespace td::ai
