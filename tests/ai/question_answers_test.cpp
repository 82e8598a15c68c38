// What a request to answer a question card turns into: the items the filling script reads, the
// refusal when nothing is picked or typed, and the helpers over the cards the reader found.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/question_answers.h"

namespace td::ai {
namespace {

using nlohmann::json;

// A request body is turned into a list of items, each with the question it is for, the picked
// options as texts and the free text typed into Other. A second function looks over those items
// and tells whether there is anything to answer at all, which decides on the refusal. The
// remaining helpers work on cards already read: one shortens them to summaries, the other finds
// the first card whose text can be parsed.
TEST(AnswerItems, FromRequestBodies) {
  struct Case {
    const char* name;
    const char* body;
    const char* items;
  };
  // A question is a 0-based position or a header; when it is missing or of another type, the
  // item's place in answers is used, which is why the boolean question in second place gives 1.
  // Numbers become picks in their text form, and booleans and nulls are dropped. A single option
  // comes before the options list, and an answers array makes the members beside it count for
  // nothing.
  const Case cases[] = {
      {"one text option", R"({"option":"Yes"})", R"([{"q":0,"picks":["Yes"],"other":null}])"},
      {"integer option", R"({"option":2})", R"([{"q":0,"picks":["2"],"other":null}])"},
      {"fraction option", R"({"option":1.5})", R"([{"q":0,"picks":["1.5"],"other":null}])"},
      {"2.0 keeps its fraction", R"({"option":2.0})", R"([{"q":0,"picks":["2.0"],"other":null}])"},
      {"boolean option", R"({"option":true})", R"([{"q":0,"picks":[],"other":null}])"},
      {"option then options", R"({"option":"A","options":["C",1,null,"D"]})",
       R"([{"q":0,"picks":["A","C","1","D"],"other":null}])"},
      {"options not an array", R"({"options":"A"})", R"([{"q":0,"picks":[],"other":null}])"},
      {"question by header", R"({"question":"Colors","options":["A","C"]})",
       R"([{"q":"Colors","picks":["A","C"],"other":null}])"},
      {"other only", R"({"other":"purple"})", R"([{"q":0,"picks":[],"other":"purple"}])"},
      {"other as a number", R"({"other":5,"option":"x"})", R"([{"q":0,"picks":["x"],"other":null}])"},
      {"two answers", R"({"option":"ignored","answers":[{"option":"Yes"},{"question":"Size","other":"XL"}]})",
       R"([{"q":0,"picks":["Yes"],"other":null},{"q":"Size","picks":[],"other":"XL"}])"},
      {"boolean question falls back to position", R"({"answers":[{"option":"a"},{"question":true,"option":"b"}]})",
       R"([{"q":0,"picks":["a"],"other":null},{"q":1,"picks":["b"],"other":null}])"},
      {"answers not an array", R"({"answers":{"option":"a"},"option":"b"})", R"([{"q":0,"picks":["b"],"other":null}])"},
      {"body not an object", "null", R"([{"q":0,"picks":[],"other":null}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_items(json::parse(c.body)), json::parse(c.items)) << c.name;
  // Members sorted, as the page receives them.
  EXPECT_EQ(one(json::parse(R"({"option":"Yes"})"), 3).dump(), R"({"other":null,"picks":["Yes"],"q":3})");
}

TEST(AnswerItems, SomethingToAnswer) {
  struct Case {
    const char* body;
    bool something;
  };
  // One item with a pick or a typed text is enough. An empty Other text counts, because it was
  // given, and so does the index 0, which becomes the pick "0". The boolean option is dropped on
  // the way and leaves nothing.
  const Case cases[] = {
      {R"({})", false},
      {R"({"option":true,"sid":"abc"})", false},
      {R"({"answers":[{"question":1},{"options":[]}]})", false},
      {R"({"answers":[]})", false},
      {R"({"option":"yes"})", true},
      {R"({"other":""})", true},
      {R"({"answers":[{"question":1},{"options":[0]}]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(answers_something(answer_items(json::parse(c.body))), c.something) << c.body;
  EXPECT_TRUE(kSayWhatToAnswer.starts_with("say what to answer: option (a label or 0-based index)"));
}

TEST(QuestionCards, SummariesAndFirstReadable) {
  const std::vector<std::pair<std::int64_t, json>> cards = {
      {7, json::parse(R"({"href":"h","headers":["A","B"],"question":"Which?","options":["x"]})")},
      {9, json::parse(R"({"href":"h","options":[]})")},
  };
  // Only headers and question are kept, and a card without them gives nulls, so the result has one
  // entry for each card in the same order.
  EXPECT_EQ(question_summaries(cards),
            json::parse(R"([{"headers":["A","B"],"question":"Which?"},{"headers":null,"question":null}])"));

  // Cards 3 and 4 are passed over, as an empty text and broken JSON cannot be read. Card 5 is
  // returned with its number, and card 6 is never reached although it would parse as well.
  const auto first = first_readable_card({{3, ""}, {4, "not json"}, {5, R"({"headers":[]})"}, {6, "{}"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 5);
  EXPECT_EQ(first->second, json::parse(R"({"headers":[]})"));
  EXPECT_FALSE(first_readable_card({{3, ""}, {4, "{"}}));
}

}  // namespace
}  // namespace td::ai
