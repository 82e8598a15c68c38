#include "control/gallery_proxy.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/module_info.h"

namespace td::control {
namespace {

boost::asio::awaitable<DispatchResult> no_gallery(std::string, std::string, std::string, net::Request) {
  const nlohmann::json body = {{"error", fmt::format("the extension gallery proxy is {}", base::kNotAvailable)},
                               {"ok", false}};
  co_return json_answer(body.dump(), 404);
}

}  // namespace

base::Slot<GalleryProxy>& gallery_proxy() {
  // One install point for the whole process: entry/ installs the real gallery proxy here.
  static base::Slot<GalleryProxy> slot(base::pending, GalleryProxy{&no_gallery});
  return slot;
}
TD_LIST_SLOT(control, gallery_proxy);

}  // namespace td::control
