#include "core/layout/tree/cover_hints.h"

#include <fmt/format.h>

#include "base/text.h"

namespace td::layout {

json vscode_cover_warning(std::string_view action, json undo) {
  return {{"undo", std::move(undo)},
          {"warning",
           fmt::format("STOP AND CHECK: this {} the VS Code pane. That pane holds the user's AI threads (their Claude, "
                       "Codex, Kimi and Antigravity conversations), and hiding it is very disruptive to them. Do not do "
                       "this without a very good reason, and if you did not mean to, undo it now with the call in "
                       "`undo`.",
                       action)}};
}

std::optional<std::string> proxy_url_hint(std::string_view url) {
  const std::string lower = base::to_lower(url);
  const bool loopback = lower.starts_with("http://localhost") || lower.starts_with("http://127.0.0.1") ||
                        lower.starts_with("https://localhost") || lower.starts_with("https://127.0.0.1");
  if (!loopback) return std::nullopt;
  constexpr std::string_view kProxy = "/proxy/";
  const std::size_t at = lower.find(kProxy);
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + kProxy.size();
  while (end < url.size() && url[end] >= '0' && url[end] <= '9') ++end;
  const std::string_view port = url.substr(at + kProxy.size(), end - at - kProxy.size());
  if (port.empty()) return std::nullopt;
  std::string_view rest = url.substr(end);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return fmt::format("This URL goes through code-server's /proxy/{0}/ route. Tessaren's workspace machine shares this "
                     "Linux host's network, so port {0} is reachable DIRECTLY: use http://localhost:{0}/{1} instead. "
                     "The direct form has no code-server dependency (survives editor reloads), keeps absolute-path "
                     "assets working, and is the expected pattern on Tessaren Desktop; /proxy/<port>/ is only a "
                     "fallback.",
                     port, rest);
}

}  // namespace td::layout
