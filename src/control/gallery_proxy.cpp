#include "control/gallery_proxy.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/module_info.h"

namespace td::control {

boost::asio::awaitable<DispatchResult> gallery_proxy(std::string, std::string, std::string, net::Request) {
  const nlohmann::json body = {{"error", fmt::format("the extension gallery proxy is {}", base::kNotAvailable)},
                               {"ok", false}};
  co_return json_answer(body.dump(), 404);
}

}  // namespace td::control
