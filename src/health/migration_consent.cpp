/*
 * Forwards each consent call to the handler held in the migration_consent slot; an unset
 * std::function there would throw when called.
 */
#include "health/health.h"

namespace td::health {

void set_pending_migration(const std::string& installed, const std::string& expected) {
  migration_consent().get()->set_pending(installed, expected);
}

void clear_pending_migration() { migration_consent().get()->clear_pending(); }

bool take_migration_approval() { return migration_consent().get()->take_approval(); }

}  // namespace td::health
