#pragma once

#include <span>

#include "control/route_table.h"

// The route catalogue: every documented route of the control API with its category and a
// one-line description, in the order the API explorer shows them. It is the route table's own
// list (each row carries its documentation); the dispatcher never consults it when matching.

namespace td::control {

std::span<const CatalogueRow> route_catalogue();

}  // namespace td::control
