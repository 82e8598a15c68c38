#include "control/route_catalogue.h"

#include "control/dispatcher.h"

namespace td::control {

std::span<const CatalogueRow> route_catalogue() { return control_routes().catalogue(); }

}  // namespace td::control
