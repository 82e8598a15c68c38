#pragma once

// Puts the handlers of GET and POST /doctor, GET /diagnostics/all and GET /diagnostics/<id> behind
// their rows of the control API.

#include "health/checks/catalogue.h"
#include "health/checks/doctor.h"

namespace td::health {

void install_doctor_routes(const CheckCatalogue& catalogue, Doctor& doctor);

}  // namespace td::health
