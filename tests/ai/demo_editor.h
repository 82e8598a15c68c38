#pragma once

// The editor the demo driver's actions reach, as the frame bus shows it: the workbench at
// code-server's address (context 1) and the Claude panels in their web views, each answering a
// page script as the test's function says. Every script sent and the frames it was sent to are kept.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "claude_tab_editor.h"
#include "webview/eval/frame_eval.h"
#include "support/editor_front.h"
#include "support/installed_frame_bus.h"

namespace td::ai::testing {

class DemoFrames {
 public:
  static constexpr std::int64_t kWorkbench = 1;
  // A frame's answer: a string result as it is, or the JSON text of any other result.
  struct Reply {
    Reply(std::string text) : value(std::move(text)) {}
    Reply(const char* text) : value(text) {}
    static Reply of(const nlohmann::json& result) {
      if (result.is_string()) return Reply(result.get<std::string>());
      Reply reply(result.dump());
      reply.json = true;
      return reply;
    }
    std::string value;
    bool json = false;
  };
  // A frame's answer to a script other than "location.href".
  using Answer = std::function<Reply(std::int64_t context, const std::string& script)>;

  // The bus's evaluator is a plain function, so the frames live here, one test at a time.
  static DemoFrames& current() {
    static DemoFrames frames;
    return frames;
  }

  // The workbench and the panels with these context ids at code-server's address of the moment;
  // every frame answers "{}" until told otherwise.
  void reset(std::vector<std::int64_t> panels = {2}) {
    std::lock_guard guard(lock_);
    const ClaudeEditorFrames at = ClaudeEditorFrames::at_code_server();
    workbench_url_ = at.workbench_url;
    panel_url_ = at.panel_url;
    panels_ = std::move(panels);
    answer_ = [](std::int64_t, const std::string&) { return Reply("{}"); };
    sent_.clear();
  }
  void answer(Answer how) {
    std::lock_guard guard(lock_);
    answer_ = std::move(how);
  }
  void set_panels(std::vector<std::int64_t> panels) {
    std::lock_guard guard(lock_);
    panels_ = std::move(panels);
  }
  // The frames each sending of `script` went to (empty: every frame).
  std::vector<std::vector<std::int64_t>> sends_of(const std::string& script) const {
    std::lock_guard guard(lock_);
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& [text, ids] : sent_) {
      if (text == script) out.push_back(ids);
    }
    return out;
  }
  std::vector<std::string> scripts() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& entry : sent_) out.push_back(entry.first);
    return out;
  }
  void forget_sent() {
    std::lock_guard guard(lock_);
    sent_.clear();
  }

  static boost::asio::awaitable<std::vector<webview::FrameEval>> evaluate(std::string script,
                                                                          std::vector<std::int64_t> ids,
                                                                          std::uint64_t) {
    DemoFrames& self = current();
    std::vector<webview::FrameEval> frames;
    Answer answer;
    {
      std::lock_guard guard(self.lock_);
      self.sent_.emplace_back(script, ids);
      answer = self.answer_;
      frames.push_back({.origin = self.workbench_url_.substr(0, self.workbench_url_.find("/?")),
                        .url = self.workbench_url_,
                        .value = {},
                        .ctx = kWorkbench,
                        .ok = true});
      for (const std::int64_t context : self.panels_) {
        frames.push_back({.origin = fmt::format("vscode-webview://claude-{}", context),
                          .url = fmt::format("{}-{}", self.panel_url_, context),
                          .value = {},
                          .ctx = context,
                          .ok = true});
      }
    }
    std::vector<webview::FrameEval> out;
    for (auto& frame : frames) {
      if (!ids.empty() && std::ranges::find(ids, frame.ctx) == ids.end()) continue;
      if (script == "location.href") {
        frame.value = frame.url;
      } else {
        Reply reply = answer(frame.ctx, script);
        frame.value = std::move(reply.value);
        frame.json = reply.json;
      }
      out.push_back(std::move(frame));
    }
    co_return out;
  }

 private:
  mutable std::mutex lock_;
  std::string workbench_url_;
  std::string panel_url_;
  std::vector<std::int64_t> panels_{2};
  Answer answer_;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> sent_;
};

// The frames above on the frame bus for as long as it lives.
class OnDemoFrames {
 public:
  OnDemoFrames() : bus_(td::test::frame_bus_slot(), td::test::editor_frame_bus(&DemoFrames::evaluate)) {}
  ~OnDemoFrames() { DemoFrames::current().reset(); }

 private:
  base::ScopedInstall<webview::FrameBus> bus_;
};

}  // namespace td::ai::testing
