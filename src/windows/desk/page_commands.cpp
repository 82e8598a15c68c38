#include "windows/desk/page_commands.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/module_info.h"
#include "base/port_config.h"
#include "base/text.h"
#include "shell/origins.h"
#include "shell/script_call.h"
#include "windows/desk/desk.h"
#include "windows/desk/scripts.h"
#include "core/windows/windows.h"

namespace td::windows {
namespace {

using nlohmann::json;
using Answer = std::expected<json, std::string>;

constexpr std::string_view kMainLabel = "td";
constexpr std::string_view kConsoleLabel = "tbw-console";

std::string text_arg(const json& args, std::string_view name) {
  const auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Hands the script to the main web view; what it computes is not read back.
void run_in_main_page(const shell::AppHandle& app, std::string script) {
  app->eval(kMainLabel, std::move(script), [](const shell::AppShell::EvalResult&) {});
}

boost::asio::awaitable<bool> main_page_exists(const shell::AppHandle& app) {
  co_return has(co_await app->window_labels_async(), kMainLabel);
}

boost::asio::awaitable<Answer> pointer(const json& args, const shell::AppHandle& app, json types) {
  if (!co_await main_page_exists(app)) co_return std::unexpected(std::string("TD window not found"));
  const json& x = args.at("x");
  const json& y = args.at("y");
  // One evaluation, so the cursor is in place before the events go to the element under it.
  run_in_main_page(app, shell::script_call(page_cursor_script(), {{"x", x}, {"y", y}, {"label", text_arg(args, "label")}}) +
                            ";\n" + shell::script_call(pointer_events_script(), {{"x", x}, {"y", y}, {"types", types}}));
  co_return json{{"ok", true}, {"x", x}, {"y", y}};
}

boost::asio::awaitable<Answer> find_element(const json& args, const shell::AppHandle& app) {
  if (!co_await main_page_exists(app)) co_return std::unexpected(std::string("TD window not found"));
  const json query{{"iframe", text_arg(args, "iframe")}, {"selector", text_arg(args, "selector")},
                   {"text", text_arg(args, "text")}};
  run_in_main_page(app, shell::script_call(finder_script(), query));
  co_return json{{"ok", true}, {"query", query}};
}

boost::asio::awaitable<Answer> send_keys(const json& args, const shell::AppHandle& app) {
  if (!co_await main_page_exists(app)) co_return std::unexpected(std::string("TD window not found"));
  const std::string keys = text_arg(args, "keys");
  const KeyChord chord = parse_key_chord(keys);
  run_in_main_page(app, shell::script_call(key_chord_script(), {{"key", chord.key},
                                                                {"code", chord.code},
                                                                {"ctrl", chord.ctrl},
                                                                {"alt", chord.alt},
                                                                {"shift", chord.shift}}));
  co_return json{{"ok", true}, {"keys", keys}};
}

// The answer "executed" is built in a local first: with `co_return json("executed")` (a text
// converted to the answer in the co_return itself) this build's coroutines never finished, or
// resumed a freed frame and crashed.
boost::asio::awaitable<Answer> eval_script(const json& args, const shell::AppHandle& app) {
  if (!co_await main_page_exists(app)) co_return std::unexpected(std::string("No main window"));
  run_in_main_page(app, text_arg(args, "js"));
  Answer done{std::in_place, std::string("executed")};
  co_return done;
}

boost::asio::awaitable<Answer> eval_in_frame(const json& args, const shell::AppHandle& app) {
  if (!co_await main_page_exists(app)) co_return std::unexpected(std::string("No main window"));
  run_in_main_page(app, shell::script_call(frame_message_script(),
                                           {{"selector", text_arg(args, "iframeSelector")}, {"code", text_arg(args, "js")}}));
  Answer done{std::in_place, std::string("executed")};
  co_return done;
}

}  // namespace

boost::asio::awaitable<Answer> run_page_command(std::string name, json args, shell::AppHandle app) {
  if (!app) co_return std::unexpected(std::string("TD window not found"));
  if (name == "webview_click" || name == "webview_hover") {
    json types = name == "webview_click" ? json::array({"mousedown", "mouseup", "click"})
                                         : json::array({"mouseover", "mouseenter", "mousemove"});
    co_return co_await pointer(args, app, std::move(types));
  }
  if (name == "webview_find_element") co_return co_await find_element(args, app);
  if (name == "webview_send_keys") co_return co_await send_keys(args, app);
  if (name == "webview_eval") co_return co_await eval_script(args, app);
  if (name == "webview_eval_iframe") co_return co_await eval_in_frame(args, app);
  co_return std::unexpected(fmt::format("Command {} not found", name));
}

namespace {

// A tool window: brought forward when it exists, else asked of the desktop side as a chromeless
// standalone window.
struct ToolWindow {
  std::string_view label;
  std::string url;
  std::string_view title;
  int width;
  int height;
};

void open_tool_window(const shell::AppHandle& app, const ToolWindow& window) {
  if (has(app->window_labels(), window.label)) {
    (void)app->show_window(window.label);
    (void)app->focus_window(window.label);
    return;
  }
  app->emit("tbw-open", {{"url", window.url},
                         {"label", window.label},
                         {"chromeless", true},
                         {"title", window.title},
                         {"width", window.width},
                         {"height", window.height}});
}

void open_settings(const json& args, const shell::AppHandle& app) {
  const auto via = args.find("via");
  const auto section_arg = args.find("section");
  const bool has_section = section_arg != args.end() && section_arg->is_string();
  const std::string section = has_section ? section_arg->get<std::string>() : std::string();
  base::log("[settings] Settings window opened via {} (section {})",
            via != args.end() && via->is_string() ? via->get<std::string>() : std::string("click"),
            has_section ? section : std::string("-"));
  const bool jump = has_section && valid_settings_section(section);
  if (has(app->window_labels(), "settings-window")) {
    (void)app->show_window("settings-window");
    (void)app->focus_window("settings-window");
    if (jump) app->emit_to("settings-window", "settings-jump", section);
    return;
  }
  // A new window learns its section from its address.
  open_tool_window(app, {"settings-window", shell::app_url(jump ? "/settings-window?section=" + section : "/settings-window"),
                         "Settings - Tessaren Desktop", 880, 720});
}

void toggle_console(const json& args, const shell::AppHandle& app) {
  const auto show = args.find("show");
  const bool on = show != args.end() && show->is_boolean() && show->get<bool>();
  const bool open = has(app->window_labels(), kConsoleLabel);
  if (on && open) {
    (void)app->show_window(kConsoleLabel);
    (void)app->focus_window(kConsoleLabel);
  } else if (on) {
    const std::string url = fmt::format("http://127.0.0.1:{}/console", base::PortConfig::load().control);
    base::log("[console] opening /console in the window {}", kConsoleLabel);
    app->emit("tbw-open", {{"url", url}, {"label", kConsoleLabel}, {"chromeless", true}, {"title", "Tessaren Console"}});
  } else if (open) {
    (void)app->close_window(kConsoleLabel);
    base::log("[console] closed the console window");
  }
}

}  // namespace

Answer answer_page_command(std::string_view name, const json& args, const shell::AppHandle& app) {
  if (!app) return std::unexpected(std::string(base::kNotAvailable));
  if (name == "toggle_console") {
    toggle_console(args, app);
    return json(nullptr);
  }
  if (name == "is_console_visible") return json(has(app->window_labels(), kConsoleLabel));
  if (name == "open_settings_window") {
    open_settings(args, app);
    return json(nullptr);
  }
  if (name == "open_ports_window") {
    open_tool_window(app, {"ports-window", shell::app_url("/ports-window"), "Ports - Tessaren Desktop", 940, 780});
    return json(nullptr);
  }
  if (name == "open_profile_window") {
    open_tool_window(app, {"profile-window", shell::app_url("/profile-window"), "Your Profile - Tessaren Desktop", 760, 640});
    return json(nullptr);
  }
  return std::unexpected(fmt::format("Command {} not found", name));
}

KeyChord parse_key_chord(std::string_view keys) {
  KeyChord chord;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = keys.find('+', start);
    const std::string_view part = keys.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    chord.ctrl = chord.ctrl || part == "ctrl";
    chord.alt = chord.alt || part == "alt";
    chord.shift = chord.shift || part == "shift";
    if (plus == std::string_view::npos) {
      chord.key = std::string(part);
      break;
    }
    start = plus + 1;
  }
  std::string upper = chord.key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  chord.code = "Key" + upper;
  return chord;
}

bool valid_settings_section(std::string_view section) {
  if (base::trim(section).empty()) return false;
  return std::all_of(section.begin(), section.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace td::windows
