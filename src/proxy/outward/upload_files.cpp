#include "proxy/outward/upload_files.h"

namespace td::proxy {

boost::asio::awaitable<ProxyResponse> handle_upload_files(net::Request&, const Cors& cors) {
  co_return not_available(cors, "File upload into the workspace");
}

}  // namespace td::proxy
