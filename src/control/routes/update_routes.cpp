#include "control/routes/route_families.h"

// Consent to image migration and the application's and editor's updates.

namespace td::control::routes {
namespace {

constexpr Feature kUpdates{"updater", "Updates and image migration"};

}  // namespace

void register_update_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kUpdates, {
      {Post, "/migration/approved"},
      {Post, "/migration/dismissed"},
      {Post, "/updater/check"},
      {Post, "/updater/install"},
      {Post, "/updater/show-banner"},
      {Get, "/updater/status"},
      {Post, "/workspace/apply-updates"},
      {Post, "/workspace/check-updates"},
      {Post, "/workspace/migration/approve"},
      {Post, "/workspace/migration/decline"},
  });
}

}  // namespace td::control::routes
