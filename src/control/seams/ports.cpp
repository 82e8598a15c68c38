#include "control/seams/ports.h"

namespace td::control::seams::defaults {

boost::asio::awaitable<nlohmann::json> ports_all_detail() {
  co_return nlohmann::json{{"error", "the live port map is not available in this build"}, {"ok", false}};
}

}  // namespace td::control::seams::defaults
