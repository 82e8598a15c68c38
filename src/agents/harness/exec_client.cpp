#include "agents/harness/exec_client.h"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "base/text.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;

// The Unicode white space at the end of a text.
std::string_view trim_end_white(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

ExecOutcome from_exec(workspace::ExecResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return read_rc_marker(*result);
}

}  // namespace

std::string with_rc_trailer(std::string_view command) { return std::string(command) + std::string(kRcTrailer); }

std::optional<int> parse_status(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<int>(value);
}

ExecOutcome read_rc_marker(std::string_view output) {
  const size_t at = output.rfind("__RC=");
  if (at == std::string_view::npos) return std::string(output);
  std::string before(trim_end_white(output.substr(0, at)));
  const auto status = parse_status(base::trim_white_space(output.substr(at + 5)));
  if (status && *status == 0) return before;
  return std::unexpected(std::move(before));
}

boost::asio::awaitable<ExecOutcome> editor_exec_in(std::string, std::string command, ExecLimits limits) {
  const auto limit = limits.command_limit;
  auto run = workspace::wsl_exec_velk_async(with_rc_trailer(command));
  auto result = co_await base::within(limit, std::move(run));
  if (!result) co_return std::unexpected(std::string("workspace command timed out (120 s)"));
  co_return from_exec(std::move(*result));
}

boost::asio::awaitable<ExecOutcome> editor_exec_in_stdin(std::string, std::string command, std::string input,
                                                         ExecLimits limits) {
  const auto limit = limits.command_limit;
  auto run = workspace::wsl_exec_velk_stdin_async(with_rc_trailer(command), std::move(input));
  auto result = co_await base::within(limit, std::move(run));
  if (!result) co_return std::unexpected(std::string("workspace command timed out (120 s)"));
  co_return from_exec(std::move(*result));
}

boost::asio::awaitable<ExecOutcome> editor_exec_probe(std::string, std::string command, ExecLimits limits) {
  const std::uint64_t command_secs = limits.probe_command_secs;
  auto job = [wrapped = with_rc_trailer(command), command_secs] {
    return workspace::container_exec_r(wrapped, command_secs);
  };
  auto result = co_await base::within(limits.probe_limit, base::post_blocking("agents probe", std::move(job)));
  if (!result) co_return std::unexpected(std::string("workspace probe timed out (60 s)"));
  switch (result->kind) {
    case workspace::RouteResult::Kind::output:
      if (result->truncated) co_return std::unexpected(std::string(kProbeRouteDown));
      co_return read_rc_marker(result->text);
    case workspace::RouteResult::Kind::failure:
      co_return std::unexpected(std::move(result->text));
    case workspace::RouteResult::Kind::unusable:
      break;
  }
  co_return std::unexpected(std::string(kProbeRouteDown));
}

boost::asio::awaitable<bool> exec_ok(std::string machine, std::string command) {
  auto result = co_await editor_exec_probe(std::move(machine), std::move(command));
  co_return result && !base::trim_white_space(*result).empty();
}

std::optional<ExtensionMap> parse_extension_map(std::string_view body) {
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("providers") || !doc["providers"].is_array()) return std::nullopt;
  ExtensionMap map;
  for (const json& element : doc["providers"]) {
    if (!element.is_object() || !element.contains("id") || !element["id"].is_string()) return std::nullopt;
    const json& installed = element.contains("installed") ? element["installed"] : json();
    std::optional<std::string> id;
    if (element.contains("extension") && element["extension"].is_string()) id = element["extension"].get<std::string>();
    map[element["id"].get<std::string>()] = {installed.is_boolean() && installed.get<bool>(), std::move(id)};
  }
  return map;
}

boost::asio::awaitable<std::optional<ExtensionMap>> editor_extensions(ExecLimits limits) {
  const auto limit = limits.providers_limit;
  auto job = [limit]() -> std::optional<ExtensionMap> {
    workspace::ExtensionExchange exchange;
    exchange.port = workspace::velk_vscode_port();
    exchange.path = "/ai/providers";
    exchange.head_limit = limit;
    const auto peers = workspace::extension_settings().get()->peers;
    auto answer = workspace::extension_exchange(*peers, exchange);
    if (!answer) return std::nullopt;
    return parse_extension_map(answer->body);
  };
  auto result = co_await base::within(limit + std::chrono::seconds(4), base::post_blocking("agents extensions", job));
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace td::agents::harness
