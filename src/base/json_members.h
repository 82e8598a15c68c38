#pragma once
// A plain struct written as a JSON object, each member under its own name. The struct names its
// members once with BOOST_DESCRIBE_STRUCT (in the struct's namespace); the files and answers that
// mirror a struct then cannot drift from it, and a member added to the struct but not to its
// description stops the build instead of going missing from the JSON.

#include <optional>
#include <type_traits>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/pfr/core.hpp>
#include <nlohmann/json.hpp>

namespace td::base {

template <class Json = nlohmann::json, class T>
Json members_json(const T& value);

namespace json_members_detail {

template <class T>
constexpr bool kDescribed = boost::describe::has_describe_members<T>::value;

template <class Json, class V>
Json member_value(const V& value) {
  if constexpr (kDescribed<V>) {
    return members_json<Json>(value);
  } else {
    return Json(value);
  }
}

template <class Json, class V>
Json member_value(const std::optional<V>& value) {
  return value ? member_value<Json>(*value) : Json(nullptr);
}

template <class Json, class V>
Json member_value(const std::vector<V>& values) {
  Json out = Json::array();
  for (const V& value : values) out.push_back(member_value<Json>(value));
  return out;
}

}  // namespace json_members_detail

// In declaration order, which an ordered_json keeps; an empty optional is null, a vector an array,
// a described member an object of its own.
template <class Json, class T>
Json members_json(const T& value) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  static_assert(boost::mp11::mp_size<Members>::value == boost::pfr::tuple_size_v<T>,
                "every member of the struct is in its BOOST_DESCRIBE_STRUCT");
  Json out = Json::object();
  boost::mp11::mp_for_each<Members>(
      [&](auto member) { out[member.name] = json_members_detail::member_value<Json>(value.*member.pointer); });
  return out;
}

}  // namespace td::base
