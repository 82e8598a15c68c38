#include "control/routes/route_families.h"

// Evaluating script in the application's pages and the editor's frames.

namespace td::control::routes {
namespace {

constexpr Feature kEval{"webview", "Page evaluation"};

}  // namespace

void register_eval_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kEval, {
      {Post, "/cdp-eval"},
      {Post, "/eval"},
      {Post, "/eval-in"},
      {Post, "/iframe-eval"},
      {Post, "/query"},
      {Get, "/targets"},
  });
}

}  // namespace td::control::routes
