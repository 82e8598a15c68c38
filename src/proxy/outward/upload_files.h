#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "core/proxy/response/proxy_response.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/management_command.h"
#include "net/http_message.h"

// POST /api/containers/upload-files: files from a page's multipart form into the workspace's
// project folder, through the editor extension's "/fs/write" when one answers, else through the
// root helper with the bytes on its standard input.

namespace td::proxy {

struct UploadSettings {
  std::string project_dir = "/home/velk/project";
  std::vector<std::uint16_t> extension_ports{8821, 8822, 8823, 8824, 8825};
  std::chrono::milliseconds probe_limit{1500};
  std::chrono::milliseconds extension_write_limit{20'000};
  std::chrono::seconds port_reuse{30};
  // The root helper's whole run, feeding it the file included: a helper that stops reading its
  // input cannot hold the request.
  std::chrono::milliseconds helper_limit{60'000};
  // Whom "/fs/write" is sent to and with what token: entry/ hands the program's one peers.
  std::shared_ptr<const workspace::ExtensionPeers> peers = std::make_shared<const workspace::ExtensionPeers>();
  // Whose root helper writes the file when no extension takes it: entry/ hands the program's one
  // runner. The write uses only the helper's command and the kill grace, which a runner of its own
  // on the system clock has as the program's.
  std::shared_ptr<const workspace::ManagementRunner> runner =
      std::make_shared<const workspace::ManagementRunner>(workspace::ManagementRunner::Boundaries{.clock = base::system_clock()});
};

struct MultipartPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string data;
};

// The parts of a multipart/form-data body in body order; a part cut off before its closing
// delimiter is dropped.
std::vector<MultipartPart> parse_multipart(std::string_view boundary, std::string_view body);

// The path with "\" as "/", and without empty, "." and ".." components: always relative.
std::string safe_rel(std::string_view path);

// Forgets the extension port found last (tests).
void forget_extension_port();

// Writes <project>/<sub>/<name>; the path relative to the project folder, or why not. The
// extension port found is reused for settings.port_reuse on `clock`.
boost::asio::awaitable<std::expected<std::string, std::string>> write_into_distro(
    std::shared_ptr<const UploadSettings> settings, const base::Clock& clock, std::string sub, std::string name,
    std::string data);

boost::asio::awaitable<ProxyResponse> handle_upload_files(net::Request& request,
                                                          std::shared_ptr<const UploadSettings> settings,
                                                          const base::Clock& clock);

}  // namespace td::proxy
