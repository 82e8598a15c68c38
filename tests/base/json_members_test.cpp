/*
 * Checks that members_json() turns a described struct into a JSON object, going into nested
 * structs, vectors and optionals. The object type chosen by the caller decides the key order.
 */
#include "base/json_members.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace td::base {
namespace {

struct Leg {
  std::string name;
  std::optional<std::uint64_t> secs;
};
// members_json() can see just the members listed here, so a new field has to be added to the list
// as well.
BOOST_DESCRIBE_STRUCT(Leg, (), (name, secs))

struct Trip {
  // Declared ahead of alpha, so that sorted and declaration order give different text.
  std::int32_t zulu = -3;
  bool alpha = true;
  std::vector<Leg> legs;
  std::vector<std::string> notes;
  std::optional<Leg> spare;
};
BOOST_DESCRIBE_STRUCT(Trip, (), (zulu, alpha, legs, notes, spare))

TEST(JsonMembers, EveryMemberUnderItsOwnNameWithNestedOptionalAndVectorForms) {
  const struct {
    Trip trip;
    const char* written;
  } cases[] = {
      {Trip{}, R"({"alpha":true,"legs":[],"notes":[],"spare":null,"zulu":-3})"},
      {Trip{.zulu = 7,
            .alpha = false,
            .legs = {{"out", 40}, {"back", std::nullopt}},
            .notes = {"a", "b"},
            .spare = Leg{"walk", 5}},
       R"({"alpha":false,"legs":[{"name":"out","secs":40},{"name":"back","secs":null}],"notes":["a","b"],)"
       R"("spare":{"name":"walk","secs":5},"zulu":7})"},
  };
  // The default JSON object sorts its keys, and an empty optional is written as null, not left
  // out.
  for (const auto& c : cases) EXPECT_EQ(members_json(c.trip).dump(), c.written);
}

TEST(JsonMembers, AnOrderedObjectKeepsTheDeclarationOrder) {
  Trip trip;
  trip.legs = {{"out", 1}};
  EXPECT_EQ(members_json<nlohmann::ordered_json>(trip).dump(),
            R"({"zulu":-3,"alpha":true,"legs":[{"name":"out","secs":1}],"notes":[],"spare":null})");
}

}  // namespace
}  // namespace td::base
