/*
 * Opens a web address in a browser session through the bridge, with the velk-bridge-cli program as
 * the second route, and sums up a bridge reply as one short line of text. open_in_vrix blocks its
 * caller, for up to the CLI limit once the fallback runs. vb_outcome only reads the result it is
 * given, and nothing is kept between calls.
 */
#include "cloud/bridge_commands.h"

#include <chrono>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/bridge/bridge.h"

namespace td::cloud {

using nlohmann::json;

namespace {

// Serves as both profile and session id on both routes, so the fallback asks for the same browser
// session as the bridge call.
constexpr std::string_view kBrowseSession = "td-browse";
constexpr std::size_t kLoggedUrlBytes = 80;
constexpr std::size_t kReasonChars = 200;
// A command-line tool that never exits must not hold the page's command for ever.
constexpr std::chrono::seconds kCliLimit{60};

// Tool output can hold any bytes; making it valid UTF-8 first keeps a later JSON dump from
// throwing on it.
std::string trimmed_text(std::string_view bytes) { return std::string(base::trim(base::utf8_lossy(bytes))); }

}  // namespace

std::expected<json, std::string> open_in_vrix(const std::string& url) {
  if (url.empty()) return std::unexpected(std::string("missing url"));
  base::log("[vrix] Opening in Puppeteer (bridge): {}", base::utf8_cut(url, kLoggedUrlBytes));
  const std::string session(kBrowseSession);
  auto opened = bridge::vrix_open(url, session, session);
  if (opened) return json{{"ok", true}, {"output", std::move(*opened)}};

  // Kept so that, if the CLI fails too, the error names both causes.
  const std::string bridge_error = opened.error();
  base::log("[vrix] bridge open failed ({}), falling back to CLI", bridge_error);
  const std::string request = json{{"profile", session}, {"sessionId", session}, {"url", url}}.dump();
  base::ChildLaunch launch{.argv = {"velk-bridge-cli", "browser_open_window", request}};
  const auto ran = base::run(launch, kCliLimit);
  if (!ran) return std::unexpected(fmt::format("vrix bridge err: {}; CLI err: {}", bridge_error, ran.error()));
  if (ran->timed_out) {
    return std::unexpected(
        fmt::format("vrix bridge err: {}; velk-bridge-cli failed: timed out after {}s", bridge_error, kCliLimit.count()));
  }
  if (!ran->success()) {
    return std::unexpected(fmt::format("vrix bridge err: {}; velk-bridge-cli failed: {}", bridge_error, trimmed_text(ran->err)));
  }
  return json{{"ok", true}, {"output", trimmed_text(ran->out)}};
}

// A reply can arrive intact and still carry a refusal inside its "output" text:
// {"ok":true,"output":"{\"ok\":false,\"error\":\"no tab\"}"} gives "REFUSED: no tab".
std::string vb_outcome(const std::expected<json, std::string>& result) {
  if (!result) return "failed: " + result.error();
  const json& reply = *result;
  json inner;
  bool has_inner = false;
  if (reply.is_object()) {
    if (const auto output = reply.find("output"); output != reply.end() && output->is_string()) {
      // Plain text such as "done" does not parse, which is no failure: only the outer reply is
      // judged then.
      inner = json::parse(output->get<std::string>(), nullptr, false);
      has_inner = !inner.is_discarded();
    }
  }
  // Only a boolean false counts; a missing key or the string "false" is no refusal.
  const auto is_false = [](const json& value, const char* key) {
    if (!value.is_object()) return false;
    const auto it = value.find(key);
    return it != value.end() && it->is_boolean() && !it->get<bool>();
  };
  const bool refused = is_false(reply, "success") || (has_inner && is_false(inner, "ok"));
  if (!refused) return "ok";
  const auto text_of = [](const json& value) -> std::optional<std::string> {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("error");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The inner error is the more specific one and wins over the outer; with neither, the reason is
  // "refused".
  std::string reason = (has_inner ? text_of(inner) : std::nullopt).value_or(text_of(reply).value_or("refused"));
  return "REFUSED: " + std::string(base::utf8_prefix(reason, kReasonChars));
}

}  // namespace td::cloud
