#include "control/routes/route_families.h"

// Wiki repository links of AI threads.

namespace td::control::routes {
namespace {

constexpr Feature kRepoLinks{"ai", "Thread repository links"};

}  // namespace

void register_repo_link_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kRepoLinks, {
      {Post, "/ai-threads/repo-link"},
      {Get, "/ai-threads/repo-links"},
  });
}

}  // namespace td::control::routes
