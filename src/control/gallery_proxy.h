#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "control/dispatch.h"
#include "net/http_message.h"

// The front door's "/gallery/..." family: the proxy to the editor's extension gallery. Its
// upstream is a workspace setting, so the cloud module above this one installs the proxy.

namespace td::control {

// Bound to the gallery that answers it where that gallery is made.
using GalleryProxyFn = std::function<boost::asio::awaitable<DispatchResult>(std::string method, std::string path,
                                                                            std::string query, net::Request request)>;
struct GalleryProxy {
  GalleryProxyFn handle;
};
// Until installed, every request gets a 404 that says the proxy is not available.
base::Slot<GalleryProxy>& gallery_proxy();

}  // namespace td::control
