#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "control/dispatcher.h"
#include "entry/build_modules.h"
#include "entry/services.h"

namespace td::entry {
namespace {

std::string route_name(const control::Route& route) {
  if (route.every_method) return fmt::format("* {}*", route.path);
  return fmt::format("{} {}{}", control::method_name(route.method), route.path, route.prefix ? "*" : "");
}

// What the production wiring leaves behind every route of the table: a route whose module is in
// this build has its handler, unless its feature says its routes are still to come; and a feature
// that says so has none, or the mark is out of date. A route nobody installs, or one installed
// under a key its row does not use, shows here by name.
TEST(RouteWiring, EveryRouteOfABuiltFeatureHasItsHandlerOnceTheServicesAreInstalled) {
  install_services();

  std::map<std::string_view, bool> in_build;
  for (const base::ModuleInfo& module : build_modules()) in_build[module.name] = module.in_this_build;

  std::vector<std::string> unserved;
  std::vector<std::string> served_though_pending;
  for (const control::Route& route : control::control_routes().routes()) {
    const auto module = in_build.find(route.feature->module);
    ASSERT_NE(module, in_build.end()) << route_name(route) << ": no module " << route.feature->module;
    if (!module->second) continue;
    const bool served = route.handler.load() != nullptr;
    if (!served && !route.feature->pending) unserved.push_back(route_name(route));
    if (served && route.feature->pending) served_though_pending.push_back(route_name(route));
  }
  EXPECT_TRUE(unserved.empty()) << unserved.size() << " routes of modules in this build have no handler: "
                                << fmt::format("{}", fmt::join(unserved, ", "));
  EXPECT_TRUE(served_though_pending.empty()) << "served, though their feature is marked pending: "
                                             << fmt::format("{}", fmt::join(served_though_pending, ", "));
}

}  // namespace
}  // namespace td::entry
