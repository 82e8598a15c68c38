/*
 * Answers whether code-server is up, first by an HTTP request on the loopback address and, when
 * that settles nothing, by a command run inside the machine. A machine that is still booting
 * counts as not alive without a request. While the management plane is wedged the inside command
 * is skipped and the caller gets an error.
 */
#include "workspace/services/code_server_liveness.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/text.h"
#include "workspace/editor/code_server_probe.h"
#include "workspace/exec/exec_gates.h"
#include "workspace/exec/management_command.h"
#include "workspace/runtime/runtime_exec.h"
#include "workspace/services/service_timing.h"

namespace td::workspace {

HttpLiveness code_server_http_liveness_on(uint16_t port, std::chrono::milliseconds limit) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return HttpLiveness::inconclusive;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Keeps libcurl from using signals for its time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // The star turns proxies off for every host, so a proxy from the environment cannot answer in
  // place of the local server.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Drops the body. The full size must be returned, as libcurl aborts the transfer on a different
  // count.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  const CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // The status is looked at before the transfer result: a 500, or a reply whose body timed out,
  // still proves that a server answers. A time-out without a status stays inconclusive.
  if (status > 0) return HttpLiveness::alive;
  if (rc == CURLE_COULDNT_CONNECT) return HttpLiveness::not_alive;
  return HttpLiveness::inconclusive;
}

HttpLiveness code_server_http_liveness() {
  return code_server_http_liveness_on(resolved_code_server_port(), service_timing().http_probe_limit);
}

std::expected<bool, std::string> code_server_alive() {
  if (distro_boot_in_progress()) return false;
  switch (code_server_http_liveness()) {
    case HttpLiveness::alive:
      return true;
    case HttpLiveness::not_alive:
      return false;
    case HttpLiveness::inconclusive:
      break;
  }
  if (wsl_wedged()) {
    return std::unexpected(std::string("code-server liveness unknown (HTTP inconclusive, wsl management plane wedged)"));
  }
  auto r = exec_in_distro({"bash", "-lc", "pgrep -f 'code-server' >/dev/null && echo YES || echo NO"});
  if (!r) return std::unexpected(r.error());
  return base::trim(*r) == "YES";
}

// For callers that need a plain yes or no: an unknown state becomes false.
bool code_server_alive_pub() { return code_server_alive().value_or(false); }

base::Slot<CodeServerLiveness>& code_server_liveness() {
  static base::Slot<CodeServerLiveness> slot;
  return slot;
}
TD_LIST_SLOT(workspace, code_server_liveness);

}  // namespace td::workspace
