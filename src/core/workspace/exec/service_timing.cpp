/*
 * Builds the services' waits on a clock, with the default limits unless others are given.
 */
#include "core/workspace/exec/service_timing.h"

namespace td::workspace {

ServiceWaits::ServiceWaits(Boundaries boundaries) : ServiceWaits(boundaries, Options{}) {}

ServiceWaits::ServiceWaits(Boundaries boundaries, Options options) : boundaries_(boundaries), options_(options) {}

}  // namespace td::workspace
