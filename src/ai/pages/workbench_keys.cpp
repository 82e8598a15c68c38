#include "ai/pages/workbench_keys.h"

#include "ai/pages/devtools.h"
#include "ai/pages/scripts.h"
#include "ai/pages/workbench_targets.h"
#include "base/port_config.h"
#include "base/tasks.h"

namespace td::ai {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string key_event(std::int64_t id, const char* type, std::int64_t windows_key, const std::string& key,
                      const std::string& code, std::int64_t modifiers) {
  return devtools_command(id, "Input.dispatchKeyEvent",
                          {{"type", type},
                           {"key", key},
                           {"code", code},
                           {"windowsVirtualKeyCode", windows_key},
                           {"nativeVirtualKeyCode", windows_key},
                           {"modifiers", modifiers}});
}

std::string focus_emulation() {
  return devtools_command(1, "Emulation.setFocusEmulationEnabled", json{{"enabled", true}});
}

}  // namespace

std::string_view editor_frame_focus_script() { return editor_frame_focus_script_source(); }

boost::asio::awaitable<bool> ai_threads_workbench_key_unlocked(base::Clock& clock, base::PortConfig ports,
                                                               std::int64_t windows_key, std::string key,
                                                               std::string code, std::int64_t modifiers) {
  // The answer does not matter: the chord is pressed either way.
  (void)co_await ai_threads_shell_eval(ports, webview::GateContext{true}, std::string(editor_frame_focus_script()));
  co_await clock.sleep_for(120ms);
  const auto address = co_await ai_threads_input_socket(ports);
  if (!address) co_return false;
  auto socket = co_await devtools_connect(*address, ports, 10s);
  if (!socket) co_return false;
  const std::string focus = focus_emulation();
  if (!co_await socket->send(focus)) co_return false;
  const std::string down = key_event(2, "rawKeyDown", windows_key, key, code, modifiers);
  const std::string up = key_event(3, "keyUp", windows_key, key, code, modifiers);
  if (!co_await socket->send(down)) co_return false;
  if (!co_await socket->send(up)) co_return false;
  for (int n = 0; n < 3; ++n) (void)co_await socket->next(250ms);
  co_return true;
}

boost::asio::awaitable<bool> ai_threads_workbench_key(base::Clock& clock, base::PortConfig ports, webview::GateContext gate,
                                                      std::int64_t windows_key, std::string key, std::string code,
                                                      std::int64_t modifiers) {
  return webview::with_cdp_gate(gate, [=, &clock, ports = std::move(ports), key = std::move(key),
                                       code = std::move(code)](webview::GateContext) mutable {
    return ai_threads_workbench_key_unlocked(clock, std::move(ports), windows_key, std::move(key), std::move(code),
                                             modifiers);
  });
}

}  // namespace td::ai
