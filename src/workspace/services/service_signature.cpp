#include "workspace/services/service_signature.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/port_holder.h"
#include "core/workspace/exec/service_timing.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::workspace {
namespace {

}  // namespace

bool signature_matches(std::string_view answer, const std::vector<std::string>& signatures) {
  if (base::trim(answer).empty()) return false;
  if (signatures.empty()) return true;
  const std::string text = base::to_lower(answer);
  return std::any_of(signatures.begin(), signatures.end(),
                     [&](const std::string& s) { return text.find(base::to_lower(s)) != std::string::npos; });
}

std::expected<void, std::string> assert_service_signature(const ServiceWaits& waits, const std::string& name, uint16_t port,
                                                          const std::string& path,
                                                          const std::vector<std::string>& signatures) {
  // From this computer first: the machine shares its network.
  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  request.timeout = waits.options().signature_probe_limit;
  request.connect_timeout = request.timeout;
  // Only a listener of the desktop user's or the workspace's can be the service; another account's
  // is named at once (the probe from inside the workspace would reach the same listener).
  bool distrusted = false;
  request.check_connection = [&distrusted](const net::ConnectionEnds& ends) {
    auto reason = net::loopback_distrust(ends);
    distrusted = distrusted || reason.has_value();
    return reason;
  };
  if (auto answer = net::fetch(request); answer && signature_matches(answer->body, signatures)) return {};
  if (distrusted) {
    const std::string holder = net::distrusted_listener(port).value_or("another account's program");
    return std::unexpected(fmt::format(
        "{}: port {} is held by {}: not the expected {} service. The container's unit parked cleanly "
        "(Restart=on-failure); free the port or move the other app, then re-run this step.",
        name, port, holder, name));
  }

  auto inside = dexec(expansion_proof(fmt::format(
      "timeout 4 curl --noproxy '*' -sf http://127.0.0.1:{}{} 2>/dev/null | head -c 400; true", port, path)));
  if (inside && signature_matches(*inside, signatures)) return {};

  const std::string hex = port_hex(port);
  auto count = dexec(fmt::format("cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | grep -ciE ':{} [0-9A-F]+:[0-9A-F]+ 0A '; true",
                                 hex));
  if (!count) {
    return std::unexpected(fmt::format("{}: could not run a command inside the workspace ({}); it may still be booting",
                                       name, base::utf8_prefix(count.error(), 160)));
  }
  const std::string_view digits = base::trim(*count);
  uint32_t listeners = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), listeners);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(
        fmt::format("{}: could not read the workspace's listening ports, so the check is inconclusive", name));
  }
  if (listeners == 0) {
    return std::unexpected(fmt::format("{}: nothing is listening on port {} inside the workspace yet", name, port));
  }

  std::string answer;
  if (!inside) {
    answer = fmt::format("the in-workspace probe could not run: {}", base::utf8_prefix(inside.error(), 120));
  } else if (base::trim(*inside).empty()) {
    answer = "no answer from inside the workspace";
  } else {
    answer = fmt::format("inside the workspace it answered {}", base::debug_form(base::utf8_prefix(base::trim(*inside), 80)));
  }

  const std::string holder = port_holder_description(port);
  const std::string holder_lower = base::to_lower(holder);
  if (holder_lower.find("node") != std::string::npos || holder_lower.find(base::to_lower(name)) != std::string::npos) {
    return std::unexpected(fmt::format("{}: {} holds port {} but {} did not answer the signature yet ({}); still starting",
                                       name, holder, port, path, answer));
  }
  if (holder == "an unidentified process") {
    return std::unexpected(fmt::format(
        "{}: port {} is bound inside the workspace but the holder could not be identified ({})", name, port, answer));
  }
  return std::unexpected(fmt::format(
      "{}: port {} is held by {}: not the expected {} service. The container's unit parked cleanly "
      "(Restart=on-failure); free the port or move the other app, then re-run this step.",
      name, port, holder, name));
}

}  // namespace td::workspace
