#pragma once

// The editor's frames for the tests that stand in where a tab is brought forward or the tab strip
// is read: the focus's click (sent when the editor extension's reveal did not settle it) and the
// census's tab-strip script told apart from the other page scripts by their text, the chat web
// views' answers as the frame bus gives them, and an editor that answers only on the frame bus.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/pages/census_script.h"
#include "ai/tabs/scripts.h"
#include "base/port_config.h"
#include "support/free_port.h"
#include "webview/eval/frame_eval.h"
#include "workspace/runner_surroundings.h"

namespace td::ai::testing {

struct TabClick {
  std::string want;  // the label the click checks the tab against ("" takes any)
  std::int64_t group = -1;
  std::int64_t tab = -1;
  // The tab id of the position clicked; "" when the click goes by its label alone.
  std::string tid() const { return group < 0 || tab < 0 ? "" : fmt::format("g{}t{}", group, tab); }
};

// The click a page script asks for, when it is the focus's click script.
inline std::optional<TabClick> tab_click_of(const std::string& script) {
  static const std::string body = std::string(script_body(tab_click_script_source())) + "(";
  if (!script.starts_with(body) || !script.ends_with(")")) return std::nullopt;
  const nlohmann::json args =
      nlohmann::json::parse("[" + script.substr(body.size(), script.size() - body.size() - 1) + "]", nullptr, false);
  if (!args.is_array() || args.size() != 3 || !args[0].is_string()) return std::nullopt;
  return TabClick{args[0].get<std::string>(), args[1].get<std::int64_t>(), args[2].get<std::int64_t>()};
}

// Whether a page script is the census's read of the tab strip (with or without the extension's list).
inline bool is_census_tabs_script(const std::string& script) {
  return script.find(census_tabs_script()) != std::string::npos;
}

// The chat web views' answers as the frame bus gives them, one frame (context ids 1, 2, …) per
// answer: a JSON text answer is the frame's string result, any other value its JSON text.
inline std::vector<webview::FrameEval> chat_view_answers(const std::vector<nlohmann::json>& values) {
  std::vector<webview::FrameEval> frames;
  for (const nlohmann::json& value : values) {
    const bool text = value.is_string();
    const std::string origin = "vscode-webview://chat-" + std::to_string(frames.size() + 1);
    frames.push_back({.origin = origin,
                      .url = origin + "/index.html",
                      .value = text ? value.get<std::string>() : value.dump(),
                      .ctx = static_cast<std::int64_t>(frames.size() + 1),
                      .ok = true,
                      .json = !text});
  }
  return frames;
}

// While it lives: no editor extension answers (so a focus by tab id clicks its tab on the frame
// bus at once), and neither the control API nor a page-debugging endpoint listens where a page
// search would fall back when no frame answers. The extension's settings and the ports come back
// after.
class FramesOnlyEditor {
 public:
  FramesOnlyEditor() : settings_(workspace::extension_settings().get()), ports_(base::get_runtime_ports()) {
    workspace::testing::no_editor_extension();
    base::PortConfig ports = ports_;
    ports.control = testing_support::free_port();
    ports.cdp = testing_support::free_port();
    base::set_runtime_ports(ports);
  }
  ~FramesOnlyEditor() {
    workspace::extension_settings().install(settings_);
    base::set_runtime_ports(ports_);
  }
  FramesOnlyEditor(const FramesOnlyEditor&) = delete;
  FramesOnlyEditor& operator=(const FramesOnlyEditor&) = delete;

 private:
  std::shared_ptr<const workspace::ExtensionSettings> settings_;
  base::PortConfig ports_;
};

}  // namespace td::ai::testing
