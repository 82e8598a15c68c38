#include "webview/eval/editor_unload.h"

#include <fmt/format.h>

#include "base/port_config.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/scripts.h"

namespace td::webview {

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> unload_editor_page(FrameBus frames,
                                                                                     std::string after_port) {
  const base::PortConfig ports = base::PortConfig::load();
  std::string target = fmt::format("localhost:{}{}", ports.code_server, after_port);
  std::string script(editor_unload_script());
  const std::optional<std::string> no_filter;
  const std::optional<std::size_t> no_index;
  const std::optional<std::string> no_pick;
  auto answer = co_await cdp_eval_in_target(frames, ports, std::move(target), no_filter, no_index, no_pick,
                                            std::move(script), false);
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(answer->value);
}

}  // namespace td::webview
