// The question-card reader and filler in a real web view over the frame bus, on a chat page
// fixture (tests/fixtures/ai/cards) that builds the card each test describes and behaves like the
// agent's panel: one question shown at a time, a single-select pick moves on, an Other box, a
// Submit button disabled until every question is answered.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/inject/question_cards.h"
#include "core/ai/question_answers.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

// One window, opened once for the suite, holds a page that can build question cards and a plain
// page that has none. A test first shows a card, then runs either the reader script, which
// describes the card, or the filler script, which clicks through it and reports what it did. The
// page notes what was submitted in an attribute of its own, so the filler's report can be checked
// against what the page received. The page outlives a single test, so each test must show the card
// it needs.
std::string fixture(const std::string& name) { return test::ai_fixture("cards/" + name); }

// Everything here is static because the window, the server and the saved bus options belong to the
// whole suite. window_ stays null when no shell could be started, and SetUp then reports the
// missing display before a test touches the page.
class QuestionCardScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_ || !test::start_shell()) return;  // one window for the process, also when tests repeat
    // The filler waits between its clicks; the bus's test clock would cut its promise short.
    saved_timing_ = new webview::FrameBusOptions(test::frame_bus_host().options());
    // A copy is changed, so that only the settle time differs and the saved options can be put
    // back as they were.
    webview::FrameBusOptions timing = *saved_timing_;
    timing.settle = std::chrono::milliseconds(30'000);
    test::frame_bus_host().set_options(timing);
    const test::FixturePages pages =
        test::open_fixture_pages({{"/", fixture("card.html")}, {"/plain.html", fixture("plain.html")}},
                                 {.label = "td-cards", .inner_size = {900, 700}, .as_code_server = false});
    server_ = pages.server;
    window_ = pages.window;
    // Both pages have to be loaded before the first script goes out, since scripts are sent to all
    // frames and the reader test expects the plain one to behave as well.
    if (window_) test::wait_pages_loaded(is_ours, 2);
  }

  static void TearDownTestSuite() {
    // The bus is shared with other suites in this process, so their timing is restored. Nothing
    // was saved if the shell did not start.
    if (saved_timing_) test::frame_bus_host().set_options(*saved_timing_);
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  // The address depends on the port the server got, so it is built on each call and needs server_
  // to be set.
  static std::string page_url() { return fmt::format("http://127.0.0.1:{}/", server_->port()); }
  // A prefix match covers both pages, while comparing with page_url() for equality picks only the
  // card page.
  static bool is_ours(const std::string& url) { return url.starts_with(page_url()); }

  // Runs a script in the chat page's own frame (asked again if the frame misses a round).
  static std::optional<webview::FrameEval> in_page(const std::string& script, std::uint64_t secs = 5) {
    // The script goes to all frames and only the card page's answer is returned. It may run up to
    // five times, so a script passed here must bear being repeated; the filler, which clicks, is
    // sent in another way for that reason.
    for (int round = 0; round < 5; ++round) {
      for (auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, secs))) {
        if (answer.url == page_url()) return answer;
      }
    }
    return std::nullopt;
  }

  // Shows the described card (or none for null); the page builds it.
  static void show_card(const json& card) {
    // The card's JSON is pasted in as a JavaScript literal. A null card also removes the note of
    // an earlier submission, so that submitted() reads null again.
    const std::string script =
        "(function(c){var r=document.getElementById('root');"
        "if(c===null){r.removeAttribute('data-submitted');r.innerHTML='';return 'set';}"
        "r.setAttribute('data-card',JSON.stringify(c));return 'set';})(" + card.dump() + ")";
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(in_page(script)) << "the page did not answer";
    // Setting the attribute does not mean that the card is there yet, so this waits until a
    // question block has appeared, or has gone when the card is null.
    test::pump_until([&] {
      auto answer = in_page("document.querySelector('[class*=\"questionBlock_\"]') ? 'yes' : 'no'");
      return answer && answer->value == (card.is_null() ? "no" : "yes");
    });
  }

  // The reader in every frame: the page's answer and whether the card-less frame answered "".
  static json read_card() {
    // Null means that the page has not answered, and only then is another round made. An empty
    // text is a real answer, no card showing, and text that is not JSON gives a discarded value,
    // which ends the loop too.
    json page = nullptr;
    for (int round = 0; round < 5 && page.is_null(); ++round) {
      for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), std::string(question_card_reader_script()), {}, 5))) {
        if (answer.url.ends_with("/plain.html")) {
          EXPECT_EQ(answer.value, "");
        } else if (answer.url == page_url()) {
          page = answer.value.empty() ? json("") : json::parse(answer.value, nullptr, false);
        }
      }
    }
    return page;
  }

  // The filler for a request body, in the page's frame only.
  static json fill(const json& body) {
    // The probe changes nothing and serves only to learn the frame's context. The filler is then
    // sent once, to that context alone, because a second run would click on a card that is already
    // partly answered.
    const auto probe = in_page("1");
    if (!probe) return nullptr;
    const auto answers = run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), question_card_answer_script(answer_items(body)),
                                                               {probe->ctx}, 30));
    // Null stands for no answer from the frame, apart from the filler's own reports of failure,
    // which are objects with ok set to false.
    if (answers.empty()) return nullptr;
    EXPECT_TRUE(answers.front().ok) << answers.front().value;
    return json::parse(answers.front().value, nullptr, false);
  }

  // Gives null both when nothing was submitted and when the page did not answer; the script turns
  // a missing attribute into an empty text.
  static json submitted() {
    const auto answer = in_page("document.getElementById('root').getAttribute('data-submitted') || ''");
    return answer && !answer->value.empty() ? json::parse(answer->value, nullptr, false) : json(nullptr);
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
  static inline webview::FrameBusOptions* saved_timing_ = nullptr;
};

// The first question takes a single pick, and the second takes several and has an Other box, so
// one card covers moving on by itself, multiple picks and typed text.
const json kTwoQuestions = json::parse(R"({"questions":[
    {"header":"Proceed","text":"Shall I go on?","options":["Yes","No, stop"]},
    {"header":"Colors","text":"Which colors?","multi":true,"options":["Red","Green","Blue"],"other":true}]})");

TEST_F(QuestionCardScriptsTest, ReaderSeesHeadersQuestionAndOptions) {
  show_card(kTwoQuestions);
  // The headers cover all questions, but the text and options are those of the one question
  // showing.
  EXPECT_EQ(read_card(), json({{"href", page_url()},
                               {"headers", {"Proceed", "Colors"}},
                               {"question", "Shall I go on?"},
                               {"options", {"Yes", "No, stop"}}}));
  show_card(nullptr);
  EXPECT_EQ(read_card(), json(""));
}

TEST_F(QuestionCardScriptsTest, AnswersByHeaderDigitAndOther) {
  show_card(kTwoQuestions);
  // The second question by its header written loosely, a digit pick, a label prefix and Other.
  const json answer = fill(json::parse(R"({"answers":[{"option":"yes"},
      {"question":"  COLORS ","options":["2","re"],"other":"purple \"and\" \\ teal"}]})"));
  // The header is matched without regard to case or outer blanks. The pick "2" is the 0-based
  // position of Blue, and "re" is the beginning of Red; the picks are reported in the order
  // requested, with Other last. The question numbers in the report start at 1.
  EXPECT_EQ(answer, json::parse(R"({"ok":true,"submitted":true,"error":null,"answered":[
      {"question":1,"header":"Proceed","picked":["Yes"],"other":null},
      {"question":2,"header":"Colors","picked":["Blue","Red","Other"],"other":"purple \"and\" \\ teal"}]})"));
  // This is the page's own note of what it received, including the quotes and the backslash, which
  // must pass through the script text unchanged.
  EXPECT_EQ(submitted(), json::parse(R"([{"picked":["Yes"],"other":""},
      {"picked":["Blue","Red","Other"],"other":"purple \"and\" \\ teal"}])"));
}

TEST_F(QuestionCardScriptsTest, ADigitPickIsAPositionEvenWhenALabelIsDigits) {
  show_card(json::parse(R"({"questions":[{"header":"Count","text":"How many?","options":["2","1","0"]}]})"));
  // The position is tried before the label: "2" picks the third option, whose label is "0", and
  // not the first option, whose label is "2".
  EXPECT_EQ(fill({{"option", "2"}})["answered"][0]["picked"], json({"0"}));
  EXPECT_EQ(submitted(), json::parse(R"([{"picked":["0"],"other":""}])"));
  // A number is its digits: the same.
  show_card(json::parse(R"({"questions":[{"header":"Count","text":"How many?","options":["2","1","0"]}]})"));
  // The number 0 becomes the text "0" and picks the first option, labelled "2".
  EXPECT_EQ(fill({{"option", 0}})["answered"][0]["picked"], json({"2"}));
}

TEST_F(QuestionCardScriptsTest, FailuresNameWhatIsMissing) {
  struct Case {
    const char* name;
    json card;
    json body;
    json expected;  // members the answer must carry
  };
  const json one_question = json::parse(R"({"questions":[{"header":"Go","text":"Go?","options":["Yes","No"]}]})");
  const json no_submit = json::parse(R"({"noSubmit":true,"questions":[{"header":"Go","text":"Go?","options":["Yes"]}]})");
  // Positions in a request start at 0 but messages count from 1, so question 5 is reported as
  // question 6. With two options the index 2 is already past the end. A pick of blanks must not
  // match as an empty prefix of the first label. A failure after some picks still lists what was
  // answered before it, as in the row without a Submit button.
  const Case cases[] = {
      {"unknown header", kTwoQuestions, json::parse(R"({"question":"Sizes","option":"Yes"})"),
       json::parse(R"({"ok":false,"error":"no question with the header \"Sizes\"","headers":["Proceed","Colors"],
                       "answered":[]})")},
      {"no such question", kTwoQuestions, json::parse(R"({"question":5,"option":"Yes"})"),
       json::parse(R"j({"ok":false,"error":"there is no question 6 (there are 2)"})j")},
      {"only one question", one_question, json::parse(R"({"question":1,"option":"Yes"})"),
       json::parse(R"({"ok":false,"error":"there is only one question"})")},
      {"no such option", one_question, json::parse(R"({"option":"Maybe"})"),
       json::parse(R"({"ok":false,"error":"question 1 has no option \"Maybe\"","options":["Yes","No"]})")},
      {"index past the end", one_question, json::parse(R"({"option":2})"),
       json::parse(R"({"ok":false,"error":"question 1 has no option \"2\""})")},
      {"empty pick names nothing", one_question, json::parse(R"({"option":" "})"),
       json::parse(R"({"ok":false,"error":"question 1 has no option \" \""})")},
      {"no Other box", one_question, json::parse(R"({"other":"x"})"),
       json::parse(R"({"ok":false,"error":"question 1 has no option \"Other\""})")},
      {"Other box never shows", json::parse(R"({"noOtherBox":true,"questions":[
           {"header":"Go","text":"Go?","options":["Yes"],"other":true}]})"), json::parse(R"({"other":"later"})"),
       json::parse(R"({"ok":false,"error":"the Other text box did not appear","answered":[]})")},
      {"no Submit button", no_submit, json::parse(R"({"option":"Yes"})"),
       json::parse(R"({"ok":false,"error":"no Submit answers button",
                       "answered":[{"question":1,"header":null,"picked":["Yes"],"other":null}]})")},
      {"Submit still disabled", kTwoQuestions, json::parse(R"({"option":"No, stop"})"),
       json::parse(R"({"ok":false,"error":"Submit answers is still disabled: some questions have no answer yet",
                       "unanswered":["Colors"]})")},
  };
  for (const auto& c : cases) {
    show_card(c.card);
    const json answer = fill(c.body);
    ASSERT_TRUE(answer.is_object()) << c.name;
    // Only the members named in the row are compared, so a row leaves the rest of the report open.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(answer[key], value) << c.name << ": " << answer.dump();
    // None of these failures may lead to a submission, not even those in which options had already
    // been picked.
    EXPECT_TRUE(submitted().is_null()) << c.name;
  }
  // With the card gone the filler must say so and not wait for a question to appear.
  show_card(nullptr);
  EXPECT_EQ(fill({{"option", "Yes"}}), json::parse(R"({"ok":false,"error":"no question is showing here any more"})"));
}

TEST_F(QuestionCardScriptsTest, ACardThatStaysAfterSubmitIsReported) {
  show_card(json::parse(R"({"stuck":true,"questions":[{"header":"Go","text":"Go?","options":["Yes","No"]}]})"));
  // The label "No" is matched by "no", as case does not matter.
  const json answer = fill({{"option", "no"}});
  EXPECT_EQ(answer["ok"], false);
  // submitted is true although ok is false, so a caller can tell that the button was pressed and
  // that sending the answers again could submit them twice.
  EXPECT_EQ(answer["submitted"], true);
  EXPECT_EQ(answer["error"], "the question is still showing after Submit answers");
  EXPECT_EQ(submitted(), json::parse(R"([{"picked":["No"],"other":""}])"));
  // A stuck card does not go away by itself, and the page is shared, so it is cleared here.
  show_card(nullptr);
}

}  // namespace
}  // namespace td::ai
