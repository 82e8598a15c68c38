#include "ai/pages/command_palette.h"

#include <cstdint>

#include <fmt/format.h>

#include "ai/pages/devtools.h"
#include "ai/pages/scripts.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/unicode_case.h"

namespace td::ai {

namespace {

using nlohmann::json;

constexpr std::string_view kUnavailable =
    "command palette unavailable: the workbench is not a CDP target on this build (dev); keybinding routes still work";
constexpr std::string_view kRowCountScript = "document.querySelectorAll('.quick-input-widget .monaco-list-row').length";

// The protocol's modifier bits.
constexpr std::int64_t kCtrl = 2;
constexpr std::int64_t kShift = 8;

Refusal failure(RefusalCode code, std::string error, json members = json::object()) {
  return Refusal{code, std::move(error), nullptr, std::move(members)};
}

// One run's connection and the requests it sends; answers to input are never examined.
class PaletteRun {
 public:
  PaletteRun(base::Clock& clock, net::TimedWebSocket session, const PaletteTiming& timing)
      : clock_(clock), session_(std::move(session)), timing_(timing) {}

  boost::asio::awaitable<std::optional<json>> send(std::int64_t id, std::string_view method, json params) {
    return rpc(session_, id, method, std::move(params), timing_.session);
  }

  boost::asio::awaitable<void> press(std::int64_t down_id, std::string key, std::string code, std::int64_t key_code,
                                     std::int64_t modifiers) {
    json params{{"type", "rawKeyDown"},
                {"key", std::move(key)},
                {"code", std::move(code)},
                {"windowsVirtualKeyCode", key_code},
                {"nativeVirtualKeyCode", key_code},
                {"modifiers", modifiers}};
    (void)co_await send(down_id, "Input.dispatchKeyEvent", params);
    params["type"] = "keyUp";
    (void)co_await send(down_id + 1, "Input.dispatchKeyEvent", params);
  }
  boost::asio::awaitable<void> enter(std::int64_t down_id) { return press(down_id, "Enter", "Enter", 13, 0); }
  boost::asio::awaitable<void> escape(std::int64_t down_id) { return press(down_id, "Escape", "Escape", 27, 0); }

  boost::asio::awaitable<void> type(std::int64_t id, std::string text) {
    json params{{"text", std::move(text)}};
    (void)co_await send(id, "Input.insertText", std::move(params));
  }

  // The probe's value, or nothing when it got no answer.
  boost::asio::awaitable<std::optional<json>> probe(std::int64_t id, std::string_view expression) {
    json params{{"expression", expression}, {"returnByValue", true}};
    auto answer = co_await send(id, "Runtime.evaluate", std::move(params));
    if (!answer) co_return std::nullopt;
    co_return devtools_member(*answer, {"result", "result", "value"}).value_or(json());
  }

  // Reads the top row into `stored` until it holds `wanted`; an unanswered read keeps what was
  // stored and tests nothing.
  boost::asio::awaitable<void> find_row(std::int64_t first_id, int attempts, std::chrono::milliseconds pause,
                                        const std::string& wanted, std::string& stored) {
    for (int i = 0; i < attempts; ++i) {
      if (auto value = co_await probe(first_id + i, palette_top_row_script_source())) {
        stored = value->is_string() ? value->get<std::string>() : std::string();
        if (palette_row_matches(stored, wanted)) co_return;
      }
      co_await clock_.sleep_for(pause);
    }
  }

 private:
  base::Clock& clock_;
  net::TimedWebSocket session_;
  const PaletteTiming& timing_;
};

}  // namespace

std::string palette_wanted_label(std::string_view command) {
  if (const auto colon = command.rfind(':'); colon != std::string_view::npos) command.remove_prefix(colon + 1);
  return base::unicode_lower(base::trim_white_space(command));
}

std::string palette_wanted_pick(std::string_view pick) { return base::unicode_lower(pick); }

bool palette_row_matches(std::string_view row, std::string_view wanted) {
  return base::unicode_lower(row).find(wanted) != std::string::npos;
}

boost::asio::awaitable<std::expected<json, Refusal>> ai_threads_palette_exec_pick_unlocked(
    base::Clock& clock, std::string command, std::optional<std::string> pick, PaletteTiming timing) {
  const auto address = co_await ai_threads_workbench_socket_strict();
  if (!address) co_return std::unexpected(failure(RefusalCode::palette_unavailable, std::string(kUnavailable)));
  auto session = co_await devtools_session_open(*address, timing.session);
  if (!session) {
    co_return std::unexpected(
        failure(RefusalCode::palette_unavailable, fmt::format("CDP connect failed: {}", session.error())));
  }
  PaletteRun run(clock, std::move(*session), timing);

  json focus{{"enabled", true}};
  (void)co_await run.send(1, "Emulation.setFocusEmulationEnabled", std::move(focus));
  co_await run.press(2, "P", "KeyP", 80, kCtrl | kShift);
  bool appeared = false;
  for (int i = 0; i < 20 && !appeared; ++i) {
    const auto shown = co_await run.probe(10 + i, palette_shown_script_source());
    appeared = shown == json("yes");
    if (!appeared) co_await clock.sleep_for(timing.palette);
  }
  if (!appeared) {
    co_return std::unexpected(
        failure(RefusalCode::palette_not_shown, "command palette never appeared after trusted Ctrl+Shift+P"));
  }

  co_await run.type(40, command);
  const std::string wanted_label = palette_wanted_label(command);
  std::string command_row;
  co_await run.find_row(50, 20, timing.command_row, wanted_label, command_row);
  if (!palette_row_matches(command_row, wanted_label)) {
    co_await run.escape(70);
    co_return std::unexpected(failure(RefusalCode::palette_no_command,
                                      fmt::format("palette top row never matched '{}'", command),
                                      {{"top_row", command_row}}));
  }
  co_await run.enter(80);
  if (!pick) co_return json{{"ok", true}, {"command", command}, {"matched_row", command_row}};

  bool list_ready = false;
  for (int a = 0; a < 30 && !list_ready; ++a) {
    co_await clock.sleep_for(timing.list);
    list_ready = co_await run.probe(200 + a, palette_list_ready_script_source()) == json("ready");
  }
  if (!list_ready) {
    const auto rows = co_await run.probe(235, kRowCountScript);
    list_ready = rows && rows->is_number_integer() && rows->get<std::int64_t>() > 0;
  }
  if (!list_ready) {
    co_await run.escape(290);
    co_return std::unexpected(failure(RefusalCode::palette_no_list,
                                      fmt::format("'{}' did not open a list to pick from", command),
                                      {{"command", command}}));
  }

  co_await run.type(240, *pick);
  const std::string wanted_pick = palette_wanted_pick(*pick);
  std::string pick_row;
  co_await run.find_row(250, 25, timing.pick_row, wanted_pick, pick_row);
  if (palette_row_matches(pick_row, wanted_pick)) {
    co_await run.enter(280);
    co_return json{{"ok", true}, {"command", command}, {"matched_row", command_row}, {"picked_row", pick_row}};
  }
  co_await run.escape(292);
  co_return std::unexpected(failure(RefusalCode::palette_no_pick,
                                    fmt::format("no row matching '{}' in the {} list", *pick, command),
                                    {{"command", command}, {"top_row", pick_row}}));
}

boost::asio::awaitable<std::expected<json, Refusal>> palette_exec_pick(base::Clock& clock, webview::GateContext gate,
                                                                       std::string command,
                                                                       std::optional<std::string> pick,
                                                                       PaletteTiming timing) {
  return webview::with_cdp_gate(
      gate, [&clock, command = std::move(command), pick = std::move(pick), timing](webview::GateContext) mutable {
        return ai_threads_palette_exec_pick_unlocked(clock, std::move(command), std::move(pick), timing);
      });
}

boost::asio::awaitable<json> ai_threads_palette_exec_pick(base::Clock& clock, webview::GateContext gate, std::string command,
                                                          std::optional<std::string> pick, PaletteTiming timing) {
  co_return answer_of(co_await palette_exec_pick(clock, gate, std::move(command), std::move(pick), timing));
}

boost::asio::awaitable<json> ai_threads_palette_exec(base::Clock& clock, webview::GateContext gate, std::string command,
                                                     PaletteTiming timing) {
  return ai_threads_palette_exec_pick(clock, gate, std::move(command), std::nullopt, timing);
}

}  // namespace td::ai
