#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/seams/seam.h"

// Seam to the live port map of the base module.

namespace td::control::seams {

namespace defaults {
boost::asio::awaitable<nlohmann::json> ports_all_detail();
}

struct Ports {
  // The live port map (`frontend`, `backend`, `mirrored`, `_explain`); never fails. The
  // default answers {"error": "the live port map is not available in this build", "ok": false}.
  boost::asio::awaitable<nlohmann::json> (*ports_all_detail)() = &defaults::ports_all_detail;
};

}  // namespace td::control::seams
