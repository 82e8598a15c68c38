#pragma once

// Puts the handlers of GET and POST /doctor, GET /diagnostics/all and GET /diagnostics/<id> behind
// their rows of the control API.

namespace td::health {

void install_doctor_routes();

}  // namespace td::health
