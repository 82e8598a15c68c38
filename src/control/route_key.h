#pragma once

#include <string_view>

// What names one route of the control API: its method and its path. Kept apart from the route
// table so that the list of shared keys (route_keys.h) costs its readers nothing to include.

namespace td::control {

enum class Method : unsigned char { Get, Post, Put, Delete };

struct RouteKey {
  Method method;
  std::string_view path;  // the exact path, or the leading text of a prefix family
};

}  // namespace td::control
