/*
 * Tries the saved token against the service's "/user" address and sorts the outcome into one word.
 * Only a 401 or 403 deletes the saved files; a failed connection or a status such as 500 gives
 * "unknown" and keeps them, so an outage does not sign the user out.
 */
#include "cloud/session_check.h"

#include "base/log.h"
#include "cloud/cloud_service.h"
#include "cloud/session_files.h"
#include "net/http_client.h"

namespace td::cloud {

std::string velk_session_check() {
  const auto token = read_session_token();
  if (!token) return "missing";
  const auto base = api_base();
  if (!base) return "unknown";
  net::HttpRequest request;
  request.url = *base + "/user";
  request.headers.add("Authorization", "Bearer " + *token);
  request.user_agent = "tessaren-desktop";
  request.timeout = std::chrono::seconds(10);
  // A redirect is not followed with the token; a 302 ends as "unknown".
  request.follow_redirects = false;
  request.protocols = cloud_settings().allow_loopback_http ? "http,https" : "https";
  const auto answer = net::fetch(request);
  if (!answer) return "unknown";
  if (answer->status >= 200 && answer->status <= 299) return "valid";
  if (answer->status == 401 || answer->status == 403) {
    remove_file(session_file_path());
    remove_file(replay_copy_path());
    base::log("[auth] the saved Velk session was rejected by Ferrin (HTTP {}): cleared it (and its replay copy) so the "
              "normal sign-in runs",
              answer->status);
    return "dead";
  }
  return "unknown";
}

}  // namespace td::cloud
