#pragma once

#include <boost/asio/awaitable.hpp>

#include "net/http_message.h"
#include "proxy/proxy_response.h"

// POST /api/containers/upload-files: files from a page's form into the workspace's project.

namespace td::proxy {

boost::asio::awaitable<ProxyResponse> handle_upload_files(net::Request& request, const Cors& cors);

}  // namespace td::proxy
